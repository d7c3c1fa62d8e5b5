#include "channel/linger.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace vx::channel {
namespace {
using namespace std::chrono_literals;

// A thread let go instead of joined still finishes its work when the process
// exits right after: exit waits for it rather than tearing its libraries down
// under it.
TEST(FinishBeforeExit, ExitWaitsForAThreadThatWasLetGo) {
  // Forked without exec, so that the child writes where this test looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  vx::testing::TempFolder folder;
  const auto marker = folder / "done";
  EXPECT_EXIT(
      {
        std::promise<void> done;
        finish_before_exit(done.get_future().share(), "writing the marker");
        std::thread([marker, done = std::move(done)]() mutable {
          std::this_thread::sleep_for(300ms);
          std::ofstream(marker) << "done";
          done.set_value();
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vx::channel
