// The program's own way out: the process ends only once the work it handed
// over is done (a save the user was told about, a thread let go at a stop),
// or once the bound has passed, and then says what it left undone.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/start.h"
#include "channel/linger.h"
#include "support/temp_folder.h"

namespace vx::app {
namespace {
using namespace std::chrono_literals;

// Work that writes `marker` after `delay`, handed over as `what`.
void hand_over(const std::filesystem::path& marker, std::chrono::milliseconds delay,
               const char* what) {
  std::promise<void> done;
  channel::finish_before_exit(done.get_future().share(), what);
  std::thread([marker, delay, done = std::move(done)]() mutable {
    std::this_thread::sleep_for(delay);
    std::ofstream(marker) << "done";
    done.set_value();
  }).detach();
}

class ExitWhenDone : public ::testing::Test {
 protected:
  // Forked without exec, so that the child writes where the test looks.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  vx::testing::TempFolder folder;
};

TEST_F(ExitWhenDone, WaitsForEverySaveAndThreadHandedOver) {
  const auto first = folder / "first", second = folder / "second";
  EXPECT_EXIT(
      {
        hand_over(first, 300ms, "saving stats.json");
        hand_over(second, 600ms, "the transcription thread");
        exit_when_done(3);
      },
      ::testing::ExitedWithCode(3), "^$");
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
}

// Work handed over while the process is already waiting (a pump that files
// its session as the window closes) is waited for as well.
TEST_F(ExitWhenDone, WaitsForWorkHandedOverWhileWaiting) {
  const auto late = folder / "late";
  EXPECT_EXIT(
      {
        std::promise<void> first;
        channel::finish_before_exit(first.get_future().share(), "the end of a session");
        std::thread([late, first = std::move(first)]() mutable {
          std::this_thread::sleep_for(200ms);
          hand_over(late, 300ms, "saving stats.json");
          first.set_value();
        }).detach();
        exit_when_done(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_TRUE(std::filesystem::exists(late));
}

TEST_F(ExitWhenDone, PastTheBoundItEndsAndNamesWhatIsLeft) {
  const auto never = folder / "never";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        hand_over(folder / "quick", 10ms, "writing settings.json");
        hand_over(never, 60s, "saving stats.json");
        exit_when_done(0, 400ms);
      },
      ::testing::ExitedWithCode(0),
      "still unfinished after 400 ms, left undone: saving stats.json\n");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_FALSE(std::filesystem::exists(never));
}

}  // namespace
}  // namespace vx::app
