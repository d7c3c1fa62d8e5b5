#include "stats/commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "json/datafile.h"
#include "support.h"

namespace vx::stats {
namespace {
namespace fs = std::filesystem;
using testing_support::at;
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
  std::optional<std::string> file() const { return datafile::read_all(dir_.path() / "stats.json"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : store_.store.sessions) out.push_back(s.name);
    return out;
  }

  ScopedTz tz_{"Europe/Berlin"};
  TempFolder dir_;
  GuardedStore store_;
};

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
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
  EXPECT_EQ(rename_session(store_, dir_.path(), "dup", "  Team  sync \u00a0"), std::nullopt);
  EXPECT_EQ(names(), (std::vector<std::string>{"Team  sync", "session other", "session dup"}));
  ASSERT_TRUE(file().has_value());
  EXPECT_EQ(*file(), store_file_text(store_.store));
  EXPECT_EQ(load_store(dir_.path()), store_.store);
}

TEST_F(HistoryCommands, RenameRefusalsTouchNothing) {
  const Store before = store_.store;
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"blank name", "dup", "Give it some kind of name."},
      {"blank name, unknown id", "nobody", "Give it some kind of name."},
      {"unknown id", "nobody", "That session is gone."},
      {"id differs in case", "DUP", "That session is gone."},
  };
  for (const auto& [what, id, message] : cases) {
    const std::string name = message == "That session is gone." ? "New" : " \t\u3000 ";
    EXPECT_EQ(rename_session(store_, dir_.path(), id, name), message) << what;
  }
  EXPECT_EQ(store_.store, before);
  EXPECT_FALSE(file().has_value());
}

TEST_F(HistoryCommands, DeleteRemovesEveryMatchAndAlwaysSaves) {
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

TEST_F(HistoryCommands, ClearKeepsTheVersion) {
  EXPECT_EQ(clear_all_stats(store_, dir_.path()), std::nullopt);
  EXPECT_TRUE(store_.store.sessions.empty());
  EXPECT_EQ(file(), "{\n  \"version\": 1,\n  \"sessions\": []\n}");
}

TEST_F(HistoryCommands, FailedSaveIsAnsweredAndTheChangeStaysInMemory) {
  std::ofstream(dir_.path() / "blocker") << "x";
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

}  // namespace
}  // namespace vx::stats
