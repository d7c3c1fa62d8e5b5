// The window's own title bar under a real window manager (openbox), with
// real pointer input: a window manager takes the pointer for a move and
// decides what maximised and minimised mean, which no test without one sees.
#include <gtest/gtest.h>

#include <thread>

#include "app/desktop.h"
#include "app/webdriver.h"
#include "support/ci.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

class UnderWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempFolder>();
    rig_ = std::make_unique<WindowRig>();
    if (!rig_->skip_reason().empty()) return;
    wm_ = std::make_unique<WindowManager>(rig_->xvfb().display(), home_->path() / "wm");
    if (!wm_->started()) return;
    session_ =
        std::make_unique<WebDriverSession>(VX_AUTOMATION_BINARY, rig_->environment(home_->path()));
    if (session_->started()) session_->wait_for_page();
    input_ = std::make_unique<XInput>(rig_->xvfb().display());
    desktop_ = std::make_unique<Desktop>(rig_->xvfb().display());
  }
  static void TearDownTestSuite() {
    session_.reset();
    input_.reset();
    desktop_.reset();
    wm_.reset();
    rig_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!rig_->skip_reason().empty()) VX_UNAVAILABLE(rig_->skip_reason());
    if (!wm_->started()) VX_UNAVAILABLE(wm_->error());
    ASSERT_TRUE(session_->started()) << session_->error();
    ASSERT_TRUE(input_->ok() && desktop_->ok());
    // Each case starts from the plain window.
    if (maximized()) {
      session_->command("POST", "/window/rect", {{"width", 1180}, {"height", 780}});
      ASSERT_TRUE(settle(false)) << "the window stays maximised";
    }
  }

  static bool maximized() {
    return post_command(*session_, "shell:window.is_maximized") == Json({{"ok", true}});
  }
  // Waits for the window's maximised state to become `want`; a sanitizer
  // build on a busy machine takes its time.
  static bool settle(bool want) {
    for (int i = 0; i < 200; ++i) {
      if (maximized() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static std::pair<int, int> position() {
    auto r = session_->command("GET", "/window/rect");
    return {r["x"].get<int>(), r["y"].get<int>()};
  }

  // A point of an element on the screen: fx, fy are fractions of its box.
  static std::pair<int, int> on_screen(const std::string& selector, double fx, double fy) {
    auto rect = session_->command("GET", "/window/rect");
    const auto origin = page_origin_on_screen(
        *session_, [](int x, int y) { input_->move(x, y); }, rect["x"].get<int>() + 500,
        rect["y"].get<int>() + 300);
    EXPECT_TRUE(origin) << "the page saw no pointer";
    if (!origin) return {0, 0};
    auto box =
        session_->run("const r = document.querySelector(" + Json(selector).dump() +
                      ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
    return {origin->first + static_cast<int>(box[0].get<double>() + box[2].get<double>() * fx),
            origin->second + static_cast<int>(box[1].get<double>() + box[3].get<double>() * fy)};
  }

  static inline std::unique_ptr<TempFolder> home_;
  static inline std::unique_ptr<WindowRig> rig_;
  static inline std::unique_ptr<WindowManager> wm_;
  static inline std::unique_ptr<WebDriverSession> session_;
  static inline std::unique_ptr<XInput> input_;
  static inline std::unique_ptr<Desktop> desktop_;
};

TEST_F(UnderWindowManager, ADoubleClickOnTheDragAreaTogglesMaximise) {
  const auto window = desktop_->find("Vexmoor");
  ASSERT_TRUE(window);
  // Double clicks 30 to 80 ms apart, quick taps and clicks that hold the
  // button as a hand does; the area's right part is free of the caption.
  struct Case {
    int gap, hold;
  };
  bool want = false;
  for (auto [gap, hold] :
       std::vector<Case>{{30, 1}, {55, 1}, {80, 1}, {40, 5}, {30, 90}, {80, 120}}) {
    auto [x, y] = on_screen("[data-drag-region]", 0.8, 0.5);
    input_->double_click(x, y, std::chrono::milliseconds(gap), std::chrono::milliseconds(hold));
    want = !want;
    EXPECT_TRUE(settle(want)) << "gap " << gap << " ms, hold " << hold << " ms: still "
                              << (want ? "not " : "") << "maximised";
    EXPECT_EQ(desktop_->maximized(*window), want) << "gap " << gap << " ms, hold " << hold;
    if (want) {
      auto r = session_->command("GET", "/window/rect");
      EXPECT_EQ(r["width"], 1600) << r;
      EXPECT_EQ(r["height"], 1000) << r;
    }
  }
}

TEST_F(UnderWindowManager, SingleClicksAndTheCaptionLeaveTheWindowAsItIs) {
  const auto before = position();
  auto [x, y] = on_screen("[data-drag-region]", 0.8, 0.5);
  input_->click(x, y);
  std::this_thread::sleep_for(600ms);
  input_->click(x, y);
  session_->run("document.querySelector('#title').textContent = 'Caption';");
  auto [cx, cy] = on_screen("#title", 0.5, 0.5);
  input_->double_click(cx, cy, 50ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(maximized());
  EXPECT_EQ(position(), before);
}

TEST_F(UnderWindowManager, TheDragAreaMovesTheWindowWithThePointer) {
  const auto before = position();
  auto [x, y] = on_screen("[data-drag-region]", 0.8, 0.5);
  input_->drag(x, y, 80, 50);
  const std::pair after{before.first + 80, before.second + 50};
  for (int i = 0; i < 100 && position() != after; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(position(), after);
  // The window is free again: a click elsewhere does not carry it along.
  input_->move(x + 200, y + 120);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(position(), after);
}

// On a busy machine the page's request to move can arrive after the button
// went up; a move started then would carry the window along with a pointer
// that holds nothing.
TEST_F(UnderWindowManager, AMoveAskedForAfterTheButtonWentUpDoesNothing) {
  const auto before = position();
  auto [x, y] = on_screen("[data-drag-region]", 0.8, 0.5);
  input_->click(x, y);
  EXPECT_EQ(post_command(*session_, "shell:window.start_dragging"), Json({{"ok", nullptr}}));
  for (int i = 1; i <= 5; ++i) input_->move(x + 30 * i, y + 20 * i);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(position(), before);
  // Whatever happened, the window must be free for the next case.
  input_->click(x + 150, y + 100);
}

TEST_F(UnderWindowManager, TheTitleBarButtonsMaximiseAndMinimise) {
  const auto window = desktop_->find("Vexmoor");
  ASSERT_TRUE(window);
  for (bool want : {true, false}) {
    auto [x, y] = on_screen("#win-max", 0.5, 0.5);
    input_->click(x, y);
    EXPECT_TRUE(settle(want));
    EXPECT_EQ(desktop_->maximized(*window), want);
  }
  auto [x, y] = on_screen("#win-min", 0.5, 0.5);
  input_->click(x, y);
  bool hidden = false;
  for (int i = 0; i < 40 && !hidden; ++i) {
    std::this_thread::sleep_for(50ms);
    hidden = desktop_->hidden(*window);
  }
  EXPECT_TRUE(hidden) << "the window was not minimised";
  desktop_->activate(*window);
  for (int i = 0; i < 40 && hidden; ++i) {
    std::this_thread::sleep_for(50ms);
    hidden = desktop_->hidden(*window);
  }
  EXPECT_FALSE(hidden);
  // The page still answers once the window is back.
  EXPECT_EQ(post_command(*session_, "shell:window.is_maximized"), Json({{"ok", false}}));
}

}  // namespace
}  // namespace vx::testing
