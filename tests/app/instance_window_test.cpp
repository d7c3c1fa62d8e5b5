// One program per data folder, on the real program: the automation build
// driven through WebKitWebDriver and the product itself, under a private X
// server with a window manager and a private sound server whose microphone
// the test speaks into. CTest runs the suite twice: on a private session bus
// (dbus-run-session), where a second start brings the running window forward
// and ends with 0, and without a bus, where it says that Vexmoor is already
// running and ends with 101. Either way it opens no window and writes nothing.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "app/desktop.h"
#include "app/webdriver.h"
#include "session/session_fakes.h"
#include "settings/settings.h"
#include "stats/store.h"
#include "support/ci.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// CTest says which way the suite runs.
bool on_session_bus() {
  const char* mode = std::getenv("VX_SESSION_BUS");
  return mode && std::string_view(mode) == "dbus-run-session";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether process `pid` has `path` open.
bool has_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

// Every entry of the folder, the folder itself included, with its size and
// time of change.
using Snapshot = std::map<std::string, std::tuple<off_t, std::int64_t, std::int64_t>>;
Snapshot snapshot(const fs::path& folder) {
  Snapshot all;
  auto note = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    all[p.string()] = {st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  };
  note(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) note(entry.path());
  return all;
}

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; !done(); std::this_thread::sleep_for(20ms)) {
    if (Clock::now() > until) return false;
  }
  return true;
}

// How a start of the product ended.
struct Ended {
  std::optional<int> code;
  std::string said;              // its standard error
  std::size_t most_windows = 0;  // the most program windows seen while it ran
};

class OneInstance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempFolder>();
    desk_ = std::make_unique<SpeakingDesktop>(home_->path());
    if (desk_->skip_reason().empty()) desktop_ = &desk_->desktop();
  }
  static void TearDownTestSuite() {
    desktop_ = nullptr;
    desk_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!desk_->skip_reason().empty()) VX_UNAVAILABLE(desk_->skip_reason());
    if (on_session_bus()) {
      ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
          << "this run is meant for a session bus: start it under dbus-run-session";
    }
    // An earlier case's programs are gone.
    ASSERT_TRUE(wait_until([] { return desktop_->windows("Vexmoor").empty(); }, kSafetyNet));
  }

  // A home of its own with a data folder that has the generated model as
  // the tiny model, which the settings choose.
  static fs::path new_home(const std::string& name) {
    const auto home = home_->path() / name;
    const auto data = data_of(home);
    fs::create_directories(data);
    session::testing::install_scripted_model(data, settings::ModelSize::Tiny);
    std::ofstream(data / "settings.json") << R"({"model": "tiny"})";
    return home;
  }
  static fs::path data_of(const fs::path& home) { return home / "data" / "com.corvane.vexmoor"; }

  static std::map<std::string, std::string> environment(const fs::path& home) {
    auto env = desk_->rig().environment(home);
    // Without a bus: an address where nothing answers, whatever bus the
    // machine running the test has.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    env["DBUS_SESSION_BUS_ADDRESS"] =
        on_session_bus() && bus ? bus : "unix:path=" + (home / "no-bus").string();
    return env;
  }

  // Starts the product on `home` and waits for it to end, watching the
  // program windows meanwhile.
  static Ended start_product(const fs::path& home, const std::string& name) {
    const auto log = home / (name + ".log");
    Child second({VX_PRODUCT_BINARY}, environment(home), {}, log);
    Ended ended;
    for (const auto until = Clock::now() + kSafetyNet; !ended.code && Clock::now() < until;) {
      ended.most_windows = std::max(ended.most_windows, desktop_->windows("Vexmoor").size());
      ended.code = second.wait(20ms);
    }
    ended.said = read_text(log);
    return ended;
  }

  // What a start must come to while process `holder` runs on the folder:
  // on a bus it asked the holder to show its window and ended with 0;
  // without one it said where to find the running one and ended with 101.
  // It never opened a window of its own.
  static void expect_second_start(const Ended& ended, pid_t holder, const fs::path& data) {
    ASSERT_TRUE(ended.code) << "the second start did not end";
    EXPECT_LE(ended.most_windows, 1u) << "the second start opened a window";
    const std::string running = "Vexmoor is already running (process " + std::to_string(holder) +
                                ") with the data folder " + data.string();
    if (on_session_bus()) {
      EXPECT_EQ(*ended.code, 0) << ended.said;
      EXPECT_EQ(ended.said.find("already running"), std::string::npos) << ended.said;
    } else {
      EXPECT_EQ(*ended.code, 101) << ended.said;
      EXPECT_NE(ended.said.find(running), std::string::npos) << ended.said;
    }
  }

  static std::unique_ptr<WebDriverSession> start_driven(const fs::path& home,
                                                        const std::string& name) {
    auto app = std::make_unique<WebDriverSession>(VX_AUTOMATION_BINARY, environment(home),
                                                  home / (name + ".log"));
    if (app->started()) app->wait_for_page();
    return app;
  }

  // Closes the program's window as its close button does, and waits for the
  // process to end.
  static void leave(WebDriverSession& app) {
    const pid_t pid = app.app_pid();
    try {
      post_command(app, "shell:window.close");
    } catch (const std::runtime_error&) {
      // The page may be gone before its call is answered.
    }
    ASSERT_TRUE(wait_until([pid] { return process_ended(pid); }, kSafetyNet)) << "it did not end";
  }

  static inline std::unique_ptr<TempFolder> home_;
  static inline std::unique_ptr<SpeakingDesktop> desk_;
  static inline Desktop* desktop_ = nullptr;
};

TEST_F(OneInstance, ASecondStartLeavesOneWindowAndWritesNothing) {
  const auto home = new_home("second");
  const auto data = data_of(home);
  auto first = start_driven(home, "first");
  ASSERT_TRUE(first->started()) << first->error();
  const auto window = desktop_->find("Vexmoor");
  ASSERT_TRUE(window) << "the first window is not on the screen";
  // The running window out of sight, as when the user started it again.
  post_command(*first, "shell:window.minimize");
  ASSERT_TRUE(wait_until([&] { return desktop_->hidden(*window); }, kSafetyNet));
  const Snapshot before = snapshot(data);

  const Ended second = start_product(home, "second");
  expect_second_start(second, first->app_pid(), data);
  EXPECT_EQ(snapshot(data), before) << "the second start changed the data folder";
  if (on_session_bus()) {
    EXPECT_TRUE(wait_until(
        [&] { return !desktop_->hidden(*window) && desktop_->active_title() == "Vexmoor"; },
        kSafetyNet))
        << "the running window did not come forward";
  } else {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(desktop_->hidden(*window)) << "nothing could have asked it to come forward";
  }
  EXPECT_EQ(desktop_->windows("Vexmoor"), std::vector<XWindowId>{*window});
  const auto history = post_command(*first, "history", {{"range", "all-time"}});
  EXPECT_TRUE(history.contains("ok")) << history;
  leave(*first);
}

// The loss this guards against: two processes each saved their own copy of
// the history, and the later save dropped the other's session.
TEST_F(OneInstance, ASessionStoppedInTheFirstIsInTheHistoryAfterARestart) {
  const auto home = new_home("kept");
  const auto data = data_of(home);
  const std::string name = "Kept while started twice";
  std::int64_t sessions = 0;
  {
    auto first = start_driven(home, "first");
    ASSERT_TRUE(first->started()) << first->error();
    auto history = post_command(*first, "history", {{"range", "all-time"}});
    ASSERT_TRUE(history.contains("ok")) << history;
    sessions = history["ok"]["sessionsCount"].get<std::int64_t>();

    auto started = post_command(*first, "start_session", {{"name", name}});
    ASSERT_TRUE(started.contains("ok")) << started;
    ASSERT_GT(desk_->speak_until_slip(*first), 0) << "no slip was heard";
    // Started again while the first one listens.
    expect_second_start(start_product(home, "second"), first->app_pid(), data);
    auto stopped = post_command(*first, "stop_session");
    ASSERT_TRUE(stopped.contains("ok")) << stopped;
    ASSERT_GE(stopped["ok"]["total"].get<int>(), 1);
    leave(*first);
  }
  auto again = start_driven(home, "again");
  ASSERT_TRUE(again->started()) << again->error();
  auto history = post_command(*again, "history", {{"range", "all-time"}});
  ASSERT_TRUE(history.contains("ok")) << history;
  EXPECT_EQ(history["ok"]["sessionsCount"], sessions + 1) << history;
  EXPECT_EQ(history["ok"]["recent"][0]["name"], name) << history;
  leave(*again);
  const auto store = stats::load_store(data);
  ASSERT_EQ(static_cast<std::int64_t>(store.sessions.size()), sessions + 1);
  EXPECT_EQ(store.sessions.back().name, name);
}

TEST_F(OneInstance, TheLockOfAKilledProgramDoesNotBlockTheNextStart) {
  const auto home = new_home("killed");
  const auto data = data_of(home);
  const auto lock = data / "vexmoor.lock";
  {
    auto first = start_driven(home, "first");
    ASSERT_TRUE(first->started()) << first->error();
    const pid_t pid = first->app_pid();
    // Only the program has the lock file open: the web engine's processes
    // that it started did not inherit it.
    const auto processes = first->app_processes();
    ASSERT_GT(processes.size(), 1u);
    for (pid_t p : processes) EXPECT_EQ(has_open(p, lock), p == pid) << "process " << p;
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until([pid] { return process_ended(pid); }, kSafetyNet));
  }
  auto next = start_driven(home, "next");
  ASSERT_TRUE(next->started()) << next->error();
  const auto history = post_command(*next, "history", {{"range", "all-time"}});
  EXPECT_TRUE(history.contains("ok")) << history;
  // The folder is the new program's now.
  expect_second_start(start_product(home, "second"), next->app_pid(), data);
  leave(*next);
}

// A first program that answers nothing at all (stopped, as by a long command
// or a debugger) keeps a second start waiting only for the start's own bound
// of a few seconds, well short of GLib's 25 s wait for an answer.
TEST_F(OneInstance, AStuckFirstProgramDoesNotHoldUpASecondStart) {
  const auto home = new_home("stuck");
  const auto data = data_of(home);
  auto first = start_driven(home, "first");
  ASSERT_TRUE(first->started()) << first->error();
  const pid_t pid = first->app_pid();
  auto asked = Clock::now();
  expect_second_start(start_product(home, "answered"), pid, data);
  const auto answered_in = Clock::now() - asked;

  kill(pid, SIGSTOP);
  asked = Clock::now();
  const Ended stuck = start_product(home, "stuck");
  const auto stuck_in = Clock::now() - asked;
  kill(pid, SIGCONT);
  ASSERT_TRUE(stuck.code) << "the second start did not end";
  EXPECT_EQ(*stuck.code, 101) << stuck.said;
  EXPECT_NE(stuck.said.find("Vexmoor is already running (process " + std::to_string(pid) + ")"),
            std::string::npos)
      << stuck.said;
  EXPECT_LT(stuck_in, answered_in + 15s);
  const auto history = post_command(*first, "history", {{"range", "all-time"}});
  EXPECT_TRUE(history.contains("ok")) << history;
  leave(*first);
}

TEST_F(OneInstance, ProgramsWithDifferentDataFoldersRunSideBySide) {
  const auto one = new_home("side-one"), other = new_home("side-other");
  Child a({VX_PRODUCT_BINARY}, environment(one), {}, one / "program.log");
  Child b({VX_PRODUCT_BINARY}, environment(other), {}, other / "program.log");
  EXPECT_TRUE(wait_until([] { return desktop_->windows("Vexmoor").size() == 2; }, kSafetyNet))
      << read_text(one / "program.log") << read_text(other / "program.log");
  EXPECT_FALSE(a.wait(0ms)) << read_text(one / "program.log");
  EXPECT_FALSE(b.wait(0ms)) << read_text(other / "program.log");
}

// As a double click on the launcher does.
TEST_F(OneInstance, StartedTwiceAtOnceOneRuns) {
  const auto home = new_home("at-once");
  std::map<std::string, Child> starts;
  starts.emplace("a", Child({VX_PRODUCT_BINARY}, environment(home), {}, home / "a.log"));
  starts.emplace("b", Child({VX_PRODUCT_BINARY}, environment(home), {}, home / "b.log"));
  Ended ended;
  std::string which;
  for (const auto until = Clock::now() + kSafetyNet; !ended.code && Clock::now() < until;) {
    for (auto& [name, child] : starts) {
      if ((ended.code = child.wait(10ms))) {
        which = name;
        break;
      }
    }
  }
  ASSERT_TRUE(ended.code) << "neither start ended";
  ended.said = read_text(home / (which + ".log"));
  Child& running = starts.at(which == "a" ? "b" : "a");
  ASSERT_TRUE(wait_until([] { return desktop_->windows("Vexmoor").size() == 1; }, kSafetyNet));
  ended.most_windows = desktop_->windows("Vexmoor").size();
  expect_second_start(ended, running.pid(), data_of(home));
  EXPECT_FALSE(running.wait(0ms)) << "the start that holds the folder ended";
}

}  // namespace
}  // namespace vx::testing
