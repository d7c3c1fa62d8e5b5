// Every way out of the real program keeps the session that Stop said was
// saved: the automation build under a private X server with a window manager
// and a private sound server whose microphone the test speaks into, over a
// stats.json of 200,000 sessions (years of use), whose save takes long enough
// that an exit right after Stop would cut it off. Each round starts the
// program, finds the previous round's session in the history, starts a
// session, makes a slip, stops, and at once leaves the program one way.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/desktop.h"
#include "app/webdriver.h"
#include "session/session_fakes.h"
#include "settings/settings.h"
#include "stats/store.h"
#include "support/ci.h"
#include "support/long_history.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kHistory = 200'000;

constexpr int kRounds = 10;

enum class Way { PageQuit, CloseButton, ManagerClose, AltF4, Term, Int, Hup };

struct WayCase {
  Way way;
  const char* name;
};

void PrintTo(const WayCase& c, std::ostream* os) {
  *os << c.name;
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ExitPaths : public ::testing::TestWithParam<WayCase> {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempFolder>();
    desk_ = std::make_unique<SpeakingDesktop>(home_->path());
    if (!desk_->skip_reason().empty()) return;
    input_ = std::make_unique<XInput>(desk_->rig().xvfb().display());

    // The generated model as the tiny model, which the settings choose.
    data_ = home_->path() / "data" / "com.corvane.vexmoor";
    fs::create_directories(data_);
    session::testing::install_scripted_model(data_, settings::ModelSize::Tiny);
    std::ofstream(data_ / "settings.json") << R"({"model": "tiny"})";
    std::ofstream(data_ / "stats.json", std::ios::binary)
        << stats::store_file_text(long_history(kHistory));
    sessions_ = kHistory;
  }
  static void TearDownTestSuite() {
    input_.reset();
    desk_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!desk_->skip_reason().empty()) VX_UNAVAILABLE(desk_->skip_reason());
    ASSERT_TRUE(input_->ok());
  }

  // One round: the program from its start to its end by `way`.
  void round(Way way, const std::string& name) {
    const fs::path log = home_->path() / "program.log";
    std::optional<Clock::time_point> left;
    {
      WebDriverSession app(VX_AUTOMATION_BINARY, desk_->rig().environment(home_->path()), log);
      ASSERT_TRUE(app.started()) << app.error();
      app.wait_for_page();

      // Started again, the program has the last round's session.
      auto history = post_command(app, "history", {{"range", "all-time"}});
      ASSERT_TRUE(history.contains("ok")) << history;
      EXPECT_EQ(history["ok"]["sessionsCount"], sessions_) << read_text(log);
      if (!last_.empty()) {
        EXPECT_EQ(history["ok"]["recent"][0]["name"], last_);
      }

      auto started = post_command(app, "start_session", {{"name", name}});
      ASSERT_TRUE(started.contains("ok")) << started;
      ASSERT_GT(desk_->speak_until_slip(app), 0) << "no slip was heard";
      auto stopped = post_command(app, "stop_session");
      ASSERT_TRUE(stopped.contains("ok")) << stopped;
      ASSERT_GE(stopped["ok"]["total"].get<int>(), 1);
      ++sessions_;
      last_ = name;

      const pid_t pid = app.app_pid();
      ASSERT_GT(pid, 0);
      const auto window = desk_->desktop().find("Vexmoor");
      ASSERT_TRUE(window) << "the window is not on the screen";
      const auto asked = Clock::now();
      auto through_page = leave(app, way, pid, *window);

      // The window goes at once; the process follows once it has saved. A
      // window that waited for the save would go only as the process ends
      // (nothing is left to do then), so when it is seen gone, the process
      // must still be at the save. How long either takes depends on how
      // busy the machine is; which comes first does not.
      bool saving_when_window_left = false;
      for (bool shown = true; shown && Clock::now() - asked < kSafetyNet;) {
        std::this_thread::sleep_for(20ms);
        shown = desk_->desktop().find("Vexmoor").has_value();
        if (!shown) {
          left = Clock::now();
          saving_when_window_left = !process_ended(pid);
        }
      }
      while (!process_ended(pid) && Clock::now() - asked < kSafetyNet) {
        std::this_thread::sleep_for(20ms);
      }
      const bool ended_by_itself = process_ended(pid);
      const auto ended = Clock::now();
      // A request through the page is answered once the program is gone.
      if (!ended_by_itself) kill(pid, SIGKILL);
      if (through_page.valid()) through_page.get();
      ASSERT_TRUE(left) << "the window stayed on the screen";
      ASSERT_TRUE(ended_by_itself) << "the program did not end";
      EXPECT_TRUE(saving_when_window_left)
          << "the window waited for the save: it went after " << ms(*left - asked)
          << " ms, with the program's end, " << ms(ended - asked) << " ms after the request";
    }
    const std::string said = read_text(log);
    EXPECT_EQ(said.find("[exit]"), std::string::npos) << said;
    EXPECT_EQ(said.find("[data]"), std::string::npos) << said;
  }

  // Asks the program to end `way`. A request through the page is answered
  // only once the program has ended, if at all: it goes on a thread of its
  // own, whose end the future tells, so that the watch starts at once.
  static std::future<void> leave(WebDriverSession& app, Way way, pid_t pid, XWindowId window) {
    switch (way) {
      case Way::PageQuit:
        return std::async(std::launch::async, [&app] {
          try {
            post_command(app, "shell:window.close");
          } catch (const std::runtime_error&) {
            // The page may be gone before its call is answered.
          }
        });
      case Way::CloseButton: {
        // The title bar's close button, clicked.
        auto button =
            app.command("POST", "/element", {{"using", "css selector"}, {"value", "#win-close"}});
        return std::async(std::launch::async,
                          [&app, id = button.begin().value().get<std::string>()] {
                            try {
                              app.command("POST", "/element/" + id + "/click");
                            } catch (const std::runtime_error&) {
                              // The window may be gone before the click is answered.
                            }
                          });
      }
      case Way::ManagerClose:
        desk_->desktop().close(window);
        break;
      case Way::AltF4:
        desk_->desktop().activate(window);
        for (const auto asked = Clock::now();
             desk_->desktop().active_title() != "Vexmoor" && Clock::now() - asked < kSafetyNet;) {
          std::this_thread::sleep_for(20ms);
        }
        input_->alt_key("F4");
        break;
      case Way::Term:
        kill(pid, SIGTERM);
        break;
      case Way::Int:
        kill(pid, SIGINT);
        break;
      case Way::Hup:
        kill(pid, SIGHUP);
        break;
    }
    return {};
  }

  static inline std::unique_ptr<TempFolder> home_;
  static inline std::unique_ptr<SpeakingDesktop> desk_;
  static inline std::unique_ptr<XInput> input_;
  static inline fs::path data_;
  static inline std::int64_t sessions_ = 0;
  static inline std::string last_;
};

TEST_P(ExitPaths, KeepTheSessionThatWasStopped) {
  const WayCase& c = GetParam();
  for (int i = 0; i < kRounds && !HasFatalFailure(); ++i) {
    SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(i + 1));
    round(c.way, std::string("Exit ") + c.name + " " + std::to_string(i + 1));
  }
  // What the last program saved is whole and has every round's session.
  const auto store = stats::load_store(data_);
  ASSERT_EQ(static_cast<std::int64_t>(store.sessions.size()), sessions_);
  EXPECT_EQ(store.sessions.back().name, last_);
  EXPECT_FALSE(fs::exists(data_ / "stats.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitPaths,
                         ::testing::Values(WayCase{Way::PageQuit, "page_quit"},
                                           WayCase{Way::CloseButton, "close_button"},
                                           WayCase{Way::ManagerClose, "manager_close"},
                                           WayCase{Way::AltF4, "alt_f4"},
                                           WayCase{Way::Term, "sigterm"},
                                           WayCase{Way::Int, "sigint"},
                                           WayCase{Way::Hup, "sighup"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vx::testing
