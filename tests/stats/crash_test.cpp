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

// Under the sanitizers each fork and exit costs tens of milliseconds; fewer
// rounds keep the run short while still checking memory use on every path.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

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

// Saves one generation after another until killed. It tells the parent when
// it is about to begin, or, in the other half of the rounds, once its first
// save is done, so that kills land both in a fresh writer and in one that
// has already moved the file on.
[[noreturn]] void run_writer(const fs::path& dir, int ready_fd, bool ready_after_first_save) {
  const Store start = load_store(dir);
  if (start != generation(start.version)) ::_exit(3);
  const auto tell = [&] {
    if (::write(ready_fd, "r", 1) != 1) ::_exit(4);
  };
  if (!ready_after_first_save) tell();
  for (std::uint32_t g = start.version + 1;; ++g) {
    if (save_stats_file(dir, generation(g))) ::_exit(2);
    if (ready_after_first_save && g == start.version + 1) tell();
  }
}

TEST(StatsCrash, KilledWriterLeavesOldOrNewStore) {
  ScopedTz tz("UTC");
  TempFolder dir;
  ASSERT_FALSE(save_stats_file(dir.path(), generation(0)).has_value());

  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  std::uint32_t last = 0;
  constexpr int kRounds = kSanitized ? 100 : 300;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_writer(dir.path(), ready[1], round % 2 == 1);
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started && WIFSIGNALED(status))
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
  // Every other writer finished a save before it was killed.
  EXPECT_GE(last, static_cast<std::uint32_t>(kRounds / 2));
}

}  // namespace
}  // namespace vx::stats
