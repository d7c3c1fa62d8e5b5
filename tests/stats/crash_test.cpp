// A writer killed at random moments must leave stats.json whole: either the
// store it had or the one being saved, never a torn or empty file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "json/datafile.h"
#include "stats/store.h"
#include "support.h"

namespace vx::stats {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedTz;
using testing_support::TempFolder;

// The store of generation g: its version is g, so a file names the one it holds.
Store generation(std::uint32_t g) {
  Store store;
  store.version = g;
  const DateTime base = *parse_rfc3339("2024-01-01T08:00:00.5Z");
  for (std::uint32_t i = 0; i < 40; ++i) {
    Session s;
    s.id = "2024-" + std::to_string(i);
    s.name = "generation " + std::to_string(g) + " session " + std::to_string(i);
    s.started = DateTime{base.secs + i * 86'400, base.nanos, base.offset_secs};
    s.ended = DateTime{s.started.secs + 600 + g % 100, 0, 0};
    s.listened_secs = 600 + g % 100;
    s.counts = {{"damn", g % 5 + 1}, {"hell", i + 1}};
    for (std::uint32_t k = 0; k < s.counts["damn"] + s.counts["hell"]; ++k) {
      s.slip_offsets.push_back((k * 37 + g) % 600);
    }
    store.sessions.push_back(std::move(s));
  }
  return store;
}

[[noreturn]] void run_writer(const fs::path& dir) {
  const Store start = load_store(dir);
  if (start != generation(start.version)) ::_exit(3);
  for (std::uint32_t g = start.version + 1;; ++g) {
    if (save_stats_file(dir, generation(g))) ::_exit(2);
  }
}

TEST(StatsCrash, KilledWriterLeavesOldOrNewStore) {
  ScopedTz tz("UTC");
  TempFolder dir;
  ASSERT_FALSE(save_stats_file(dir.path(), generation(0)).has_value());

  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  std::uint32_t last = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_writer(dir.path());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "writer stopped by itself with " << WEXITSTATUS(status) << " in round " << round;

    const auto text = datafile::read_all(dir.path() / "stats.json");
    ASSERT_TRUE(text.has_value()) << "round " << round;
    Store read;
    ASSERT_NO_THROW(read = store_from_text(*text)) << "round " << round;
    ASSERT_EQ(read, generation(read.version)) << "round " << round;
    ASSERT_GE(read.version, last) << "round " << round;
    last = read.version;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "stats.json.damaged"));
  // The writers got far enough for the kills to land amid saves.
  EXPECT_GT(last, static_cast<std::uint32_t>(kRounds)) << last;
}

}  // namespace
}  // namespace vx::stats
