/*
 * Tests the history commands that rename, delete or clear sessions in a GuardedStore and then save
 * stats.json, and checks that the store's figures agree with a plain list. HistoryCommands starts
 * each test with three sessions, two of them with id "dup", in a fixed time zone and an empty
 * temporary folder. Failed saves come back as message text while the change made in memory stays.
 * The store's mutex must be free again after every command.
 */
#include "stats/commands.h"

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "json/datafile.h"
#include "stats/figures.h"
#include "stats/history.h"
#include "support.h"

namespace vx::stats {
namespace {
namespace fs = std::filesystem;
using testing_support::at;
using testing_support::fixed_clock;
using testing_support::ScopedTz;
using testing_support::session_at;
using testing_support::TempFolder;

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.store.version = 1;
    store_.store.sessions = {
        session_at(at(2024, 6, 1, 9, 0), 60, {{"damn", 1}}, {5}, "dup"),
        session_at(at(2024, 6, 2, 9, 0), 60, {}, {}, "other"),
        session_at(at(2024, 6, 3, 9, 0), 60, {}, {}, "dup"),
    };
  }
  // Gives an empty optional while stats.json does not exist.
  std::optional<std::string> file() const { return datafile::read_all(dir_.path() / "stats.json"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : store_.store.sessions) out.push_back(s.name);
    return out;
  }

  // A fixed zone makes each session's local day independent of the machine.
  ScopedTz tz_{"Europe/Berlin"};
  TempFolder dir_;
  GuardedStore store_;
};

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  // No-break, em, ideographic, line and paragraph separators and NEL count as white space;
  // zero-width space does not. Text of white space only trims to empty, and malformed bytes are
  // kept.
  const std::pair<std::string, std::string> cases[] = {
      {"  Morning run  ", "Morning run"},
      {"\t\n Morning  run\r\n", "Morning  run"},
      {"\u00a0\u2003Caf\u00e9\u3000", "Caf\u00e9"},
      {"\u2028x\u2029\u0085", "x"},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not white space
      {"   ", ""},
      {"\u3000\u00a0", ""},
      {"", ""},
      {"\xff x \xc3", "\xff x \xc3"},  // malformed bytes are kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST_F(HistoryCommands, RenameStoresTheTrimmedNameOfTheFirstMatch) {
  // Only the first "dup" is renamed. Outer white space, including the no-break space, is trimmed,
  // while the inner double space stays.
  EXPECT_EQ(rename_session(store_, dir_.path(), "dup", "  Team  sync \u00a0"), std::nullopt);
  EXPECT_EQ(names(), (std::vector<std::string>{"Team  sync", "session other", "session dup"}));
  ASSERT_TRUE(file().has_value());
  EXPECT_EQ(*file(), store_file_text(store_.store));
  EXPECT_EQ(load_store(dir_.path()), store_.store);
}

TEST_F(HistoryCommands, RenameRefusalsTouchNothing) {
  const Store before = store_.store;
  // The blank-name check comes before the id lookup, so a blank name with an unknown id gets the
  // blank message. Ids compare case-sensitively.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"blank name", "dup", "Give it some kind of name."},
      {"blank name, unknown id", "nobody", "Give it some kind of name."},
      {"unknown id", "nobody", "That session is gone."},
      {"id differs in case", "DUP", "That session is gone."},
  };
  for (const auto& [what, id, message] : cases) {
    // Unknown-id cases get a usable name; blank cases get white space only.
    const std::string name = message == "That session is gone." ? "New" : " \t\u3000 ";
    EXPECT_EQ(rename_session(store_, dir_.path(), id, name), message) << what;
  }
  // No refusal changed memory or wrote a file.
  EXPECT_EQ(store_.store, before);
  EXPECT_FALSE(file().has_value());
}

TEST_F(HistoryCommands, DeleteRemovesEveryMatchAndAlwaysSaves) {
  // Both sessions with id "dup" are removed.
  EXPECT_EQ(delete_session(store_, dir_.path(), "dup"), std::nullopt);
  ASSERT_EQ(store_.store.sessions.size(), 1u);
  EXPECT_EQ(store_.store.sessions[0].id, "other");
  EXPECT_EQ(load_store(dir_.path()), store_.store);

  // An unknown id removes nothing but still writes the file.
  fs::remove(dir_.path() / "stats.json");
  EXPECT_EQ(delete_session(store_, dir_.path(), "nobody"), std::nullopt);
  EXPECT_EQ(store_.store.sessions.size(), 1u);
  EXPECT_EQ(file(), store_file_text(store_.store));
}

// Clearing empties the sessions, keeps version 1, and still writes the file.
TEST_F(HistoryCommands, ClearKeepsTheVersion) {
  EXPECT_EQ(clear_all_stats(store_, dir_.path()), std::nullopt);
  EXPECT_TRUE(store_.store.sessions.empty());
  EXPECT_EQ(file(), "{\n  \"version\": 1,\n  \"sessions\": []\n}");
}

TEST_F(HistoryCommands, FailedSaveIsAnsweredAndTheChangeStaysInMemory) {
  std::ofstream(dir_.path() / "blocker") << "x";
  // The data folder would sit under a plain file, so creating it fails and every command returns
  // the same message.
  const fs::path data = dir_.path() / "blocker" / "data";
  const std::string message =
      "Could not create " + data.string() + ": a file stands where a folder should be";

  EXPECT_EQ(rename_session(store_, data, "other", "Renamed"), message);
  EXPECT_EQ(store_.store.sessions[1].name, "Renamed");

  EXPECT_EQ(delete_session(store_, data, "dup"), message);
  EXPECT_EQ(store_.store.sessions.size(), 1u);

  EXPECT_EQ(clear_all_stats(store_, data), message);
  EXPECT_TRUE(store_.store.sessions.empty());
  EXPECT_EQ(store_.store.version, 1u);

  // The mutex was released on every path.
  EXPECT_TRUE(store_.mutex.try_lock());
  store_.mutex.unlock();
}

TEST_F(HistoryCommands, FailedRenameOverTheFileKeepsTheOldOne) {
  // This first call writes stats.json, so an old file exists to be kept.
  ASSERT_EQ(delete_session(store_, dir_.path(), "nobody"), std::nullopt);
  const auto old_text = file();
  // A folder where the temporary file goes makes the write fail.
  fs::create_directories(dir_.path() / "stats.json.tmp");
  EXPECT_EQ(rename_session(store_, dir_.path(), "other", "X"),
            "Could not write " + (dir_.path() / "stats.json.tmp").string() +
                ": a folder stands in the way");
  EXPECT_EQ(file(), old_text);
  EXPECT_EQ(store_.store.sessions[1].name, "X");
}

// Today's slips minus yesterday's the plain way: one pass over every session.
std::int64_t vs_yesterday_by_scanning(const std::vector<Session>& sessions,
                                      std::chrono::sys_days today) {
  std::int64_t now = 0, before = 0;
  for (const Session& s : sessions) {
    const auto day = local_day(s.started);
    if (day == today) now += static_cast<std::int64_t>(session_slips(s));
    if (day == today - std::chrono::days{1}) before += static_cast<std::int64_t>(session_slips(s));
  }
  return now - before;
}

// A varied history goes through filings (as the session pump files: the
// append and a copy under the mutex, the save after) and the history
// commands, beside a plain list given the same changes. After each step the
// figures are those of the plain list: "vsYesterday" for days all around the
// history, the history view of every range, and stats.json's bytes.
TEST(StoreFigures, SameAsAPlainListThroughFilingsAndCommands) {
  ScopedTz tz("Europe/Berlin");  // the history crosses the spring change
  std::vector<Session> plain;
  // Makes 100 sessions a day for 14 days from 25 March, ids cycling through s0 to s52. For i=250:
  // day 25+2=27, hour 6+50/7=13, minute 4*8=32, id s38, "damn" counted 250%7+1=6, and no "hell"
  // since 250%9 is 7.
  for (int i = 0; i < 1400; ++i) {
    std::map<std::string, std::uint32_t> counts;
    if (i % 4 != 0) counts["damn"] = static_cast<std::uint32_t>(i % 7 + 1);
    if (i % 9 == 0) counts["hell"] = 3;
    plain.push_back(session_at(at(2024, 3, 25 + i / 100, 6 + (i % 100) / 7, (i % 7) * 8), 420,
                               counts, {}, "s" + std::to_string(i % 53)));
  }
  // An hour-long session from 23:50 runs past midnight into the next day.
  plain.push_back(session_at(at(2024, 3, 30, 23, 50), 3600, {{"crap", 4}}, {100}, "midnight"));
  TempFolder dir;
  ASSERT_FALSE(save_stats_file(dir.path(), Store{1, plain}).has_value());
  GuardedStore store;
  store.store = load_store(dir.path());

  // Files `count` sessions an hour apart from `hour` on, then saves once.
  const auto file = [&](int month, int day, int hour, std::uint32_t slips, int count = 1) {
    Store copy;
    std::uint64_t change = 0;
    {
      std::lock_guard lock(store.mutex);
      for (int i = 0; i < count; ++i) {
        const Session s = session_at(at(2024, month, day + (hour + i) / 24, (hour + i) % 24, 30),
                                     60, {{"damn", slips + static_cast<std::uint32_t>(i % 3)}}, {5},
                                     "f" + std::to_string(plain.size()));
        store.store.sessions.push_back(s);
        plain.push_back(s);
      }
      // The change number is taken under the same lock as the copy, pairing each saved copy with
      // its place in the order of changes.
      change = ++store.changes;
      copy = store.store;
    }
    EXPECT_FALSE(save_store_change(store, dir.path(), copy, change, true).has_value());
  };
  const auto drop = [&](const std::string& id) {
    EXPECT_EQ(delete_session(store, dir.path(), id), std::nullopt);
    std::erase_if(plain, [&](const Session& s) { return s.id == id; });
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"as loaded", [] {}},
      {"file today", [&] { file(4, 7, 9, 6); }},
      {"file across midnight", [&] { file(4, 7, 23, 2); }},
      {"rename the first s5",
       [&] {
         EXPECT_EQ(rename_session(store, dir.path(), "s5", " Renamed "), std::nullopt);
         std::find_if(plain.begin(), plain.end(), [](const Session& s) {
           return s.id == "s5";
         })->name = "Renamed";
       }},
      {"delete an id in every block", [&] { drop("s7"); }},
      {"delete the one across midnight", [&] { drop("midnight"); }},
      {"file past the end of a block", [&] { file(4, 8, 6, 0, 150); }},
      {"clear everything",
       [&] {
         EXPECT_EQ(clear_all_stats(store, dir.path()), std::nullopt);
         plain.clear();
       }},
      {"file into the emptied store", [&] { file(4, 14, 10, 1); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const SessionList fresh = plain;  // the same sessions in blocks of their own
    // d steps 0, 3, ..., 21, so "now" falls on 21:00 from March 24 to April 14, before, inside and
    // after the history.
    for (int d = 0; d < 24; d += 3) {
      const auto now = at(2024, 3, 24 + d, 21, 0);
      const Clock clock = fixed_clock(now);
      EXPECT_EQ(slips_vs_yesterday(store.store.sessions, clock),
                vs_yesterday_by_scanning(plain, local_day(now)))
          << d;
      for (HistoryRange range :
           {HistoryRange::Today, HistoryRange::Week, HistoryRange::Month, HistoryRange::AllTime}) {
        // The view built from the store must equal the one from a freshly built list of the same
        // sessions.
        EXPECT_EQ(history_view_to_value(build_history_view(store.store.sessions, range,
                                                           settings::CensorStyle::Initial, clock)),
                  history_view_to_value(
                      build_history_view(fresh, range, settings::CensorStyle::Initial, clock)))
            << d << " " << history_range_name(range);
      }
    }
    const auto all_time = history_view_to_value(
        build_history_view(store.store.sessions, HistoryRange::AllTime,
                           settings::CensorStyle::Initial, fixed_clock(at(2024, 4, 20, 12, 0))));
    std::uint64_t slips = 0;
    for (const Session& s : plain) slips += session_slips(s);
    EXPECT_EQ(all_time["totalSlips"].get<std::uint64_t>(), slips);
    EXPECT_EQ(all_time["sessionsCount"].get<std::size_t>(), plain.size());

    const auto text = datafile::read_all(dir.path() / "stats.json");
    ASSERT_TRUE(text.has_value());
    // The file must hold exactly the pretty text of a freshly built store, and reading it back
    // gives the plain list in the same order.
    EXPECT_EQ(*text, json::to_pretty(store_to_value(Store{1, fresh})));
    const Store read = store_from_text(*text);
    EXPECT_TRUE(std::equal(read.sessions.begin(), read.sessions.end(), plain.begin(), plain.end()));
  }
}

}  // namespace
}  // namespace vx::stats
