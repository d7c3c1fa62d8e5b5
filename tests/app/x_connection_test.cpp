// A test that looks at other programs' windows survives those windows going
// while it asks about them, and the X server going: each failure is kept with
// the connection whose request caused it, instead of ending the process as
// Xlib's default handlers do.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/webdriver.h"
#include "app/x_connection.h"
#include "support/ci.h"

// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vx::testing {
namespace {

// A window made by another client and destroyed at once; its id is what a
// listing taken just before would still hold.
unsigned long gone_window(XConnection& owner) {
  Display* x = owner.get();
  Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(x, w);
  XSync(x, False);
  return w;
}

class XConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_->started()) VX_UNAVAILABLE(xvfb_->error());
  }
  std::unique_ptr<Xvfb> xvfb_ = std::make_unique<Xvfb>();
};

TEST_F(XConnectionTest, AWindowGoneBeforeItIsAskedAboutIsAnErrorOfThatRequestOnly) {
  XConnection owner(xvfb_->display()), x(xvfb_->display());
  ASSERT_TRUE(owner.ok() && x.ok());
  const unsigned long w = gone_window(owner);

  // Questions with a reply fail and read as nothing.
  XWindowAttributes attributes;
  EXPECT_EQ(XGetWindowAttributes(x.get(), w, &attributes), 0);
  EXPECT_TRUE(long_property(x, w, "_NET_WM_STATE", XA_ATOM).empty());
  EXPECT_EQ(text_property(x, w, "_NET_WM_NAME", "UTF8_STRING"), "");

  // A request without a reply fails later; its error is its own.
  auto errors = x.errors_of([&] { XMapWindow(x.get(), w); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].window_gone()) << errors[0].describe();
  EXPECT_EQ(errors[0].resource, w);

  // One sent before is not counted against the requests that follow it.
  XMapWindow(x.get(), w);
  EXPECT_TRUE(x.errors_of([&] { XNoOp(x.get()); }).empty());
  EXPECT_TRUE(x.ok());
}

// Connections on several threads at once: each sees its own errors and none
// of another's.
TEST_F(XConnectionTest, ErrorsStayWithTheirConnectionAcrossThreads) {
  constexpr int kThreads = 4, kRounds = 100;
  std::vector<std::thread> threads;
  std::vector<int> own(kThreads, 0), foreign(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      XConnection owner(xvfb_->display()), x(xvfb_->display());
      if (!owner.ok() || !x.ok()) return;
      for (int i = 0; i < kRounds; ++i) {
        const unsigned long w = gone_window(owner);
        for (const auto& e : x.errors_of([&] { XMapWindow(x.get(), w); })) {
          ++(e.resource == w ? own[t] : foreign[t]);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(own[t], kRounds) << "thread " << t;
    EXPECT_EQ(foreign[t], 0) << "thread " << t;
  }
}

TEST_F(XConnectionTest, AServerThatGoesAwayLeavesTheConnectionLostNotTheProcessEnded) {
  XConnection x(xvfb_->display());
  ASSERT_TRUE(x.ok());
  xvfb_.reset();
  EXPECT_TRUE(long_property(x, DefaultRootWindow(x.get()), "_NET_CLIENT_LIST", XA_WINDOW).empty());
  EXPECT_FALSE(x.ok());
  // Later calls fail at once.
  EXPECT_TRUE(x.errors_of([&] { XNoOp(x.get()); }).empty());
}

}  // namespace
}  // namespace vx::testing
