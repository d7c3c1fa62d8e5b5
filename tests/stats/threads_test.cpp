// The history view and the history commands share the store with a filing
// thread; every access goes through the store mutex, and the saves of copies
// made outside it land in the order of their changes.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "json/datafile.h"
#include "stats/commands.h"
#include "stats/history.h"
#include "support.h"

namespace vx::stats {
namespace {
using testing_support::at;
using testing_support::fixed_clock;
using testing_support::ScopedTz;
using testing_support::session_at;
using testing_support::TempFolder;

TEST(StoreThreads, FilingWhileTheViewAndCommandsRun) {
  ScopedTz tz("Europe/Berlin");
  TempFolder dir;
  GuardedStore store;
  const Clock now = fixed_clock(at(2024, 6, 5, 18, 0));
  const DateTime first = at(2024, 6, 5, 9, 0);
  constexpr int kFiled = 200;
  for (int i = 0; i < 10; ++i) {
    store.store.sessions.push_back(
        session_at(at(2024, 6, 5, 8, i), 60, {{"hell", 1}}, {0}, "s" + std::to_string(i)));
  }

  std::thread filer([&] {
    for (int i = 0; i < kFiled; ++i) {
      Session s = session_at(DateTime{first.secs + i * 60, 0, first.offset_secs}, 60, {{"damn", 1}},
                             {30}, "s" + std::to_string(i % 10));
      // As the pump files: the append under the mutex, the save after it.
      Store copy;
      std::uint64_t change = 0;
      {
        std::lock_guard lock(store.mutex);
        store.store.sessions.push_back(std::move(s));
        change = ++store.changes;
        copy = store.store;
      }
      EXPECT_FALSE(save_store_change(store, dir.path(), copy, change, true).has_value());
    }
  });
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    std::uint64_t last_count = 0;
    while (!done.load()) {
      const auto v = history(store, HistoryRange::Today, settings::CensorStyle::Initial, now);
      // A session is wholly in the view or wholly absent, and none disappears.
      const auto count = v["sessionsCount"].get<std::uint64_t>();
      EXPECT_EQ(v["totalSlips"].get<std::uint64_t>(), count);
      EXPECT_GE(count, last_count);
      last_count = count;
    }
  });
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(rename_session(store, dir.path(), "s" + std::to_string(i % 10), "Renamed"),
              std::nullopt);
  }
  filer.join();
  done = true;
  viewer.join();

  EXPECT_EQ(delete_session(store, dir.path(), "s3"), std::nullopt);
  std::lock_guard lock(store.mutex);
  // s3 was filed once beforehand and every tenth time by the filing thread.
  EXPECT_EQ(store.store.sessions.size(), static_cast<std::size_t>(10 + kFiled - 1 - kFiled / 10));
  EXPECT_EQ(datafile::read_all(dir.path() / "stats.json"), store_file_text(store.store));
}

}  // namespace
}  // namespace vx::stats
