/*
 * Tests how the app-data folder is found and made. A fake HomeLookup feeds resolve_data_folder
 * chosen environment values and a user-database home. The tests check either the path it picks or
 * the message it gives back when no home can be found, since the result is a variant of a path or
 * a string. create_data_folder is checked to make missing parents, to accept a folder that already
 * exists, and to name the folder and the reason when it fails.
 */
#include "app/data_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "support/temp_folder.h"

#include <fstream>
#include <map>
#include <vector>

namespace vx::app {
namespace {

// Builds a lookup from fixed values: getenv answers only for names present in `env`, so a name
// mapped to "" is present with an empty value rather than missing, and the user-database home
// always returns `db`.
HomeLookup lookup_of(std::map<std::string, std::string> env, std::optional<std::string> db) {
  HomeLookup l;
  l.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  l.user_database_home = [db] { return db; };
  return l;
}

TEST(DataFolder, FollowsTheDataHomeRules) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::optional<std::string> db;
    std::string folder;
  };
  const std::string id = "com.corvane.vexmoor";
  // The table's order of precedence is as follows: XDG_DATA_HOME is used only when it is absolute
  // and non-empty; otherwise the folder is HOME plus .local/share; an empty or missing HOME falls
  // to the user database. For example, "x/data" with HOME "/h" gives
  // "/h/.local/share/com.corvane.vexmoor".
  for (const auto& c : std::vector<Case>{
           {"XDG_DATA_HOME wins",
            {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}},
            "/db",
            "/x/data/" + id},
           {"relative XDG_DATA_HOME is ignored",
            {{"XDG_DATA_HOME", "x/data"}, {"HOME", "/h"}},
            "/db",
            "/h/.local/share/" + id},
           {"empty XDG_DATA_HOME is ignored",
            {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
            "/db",
            "/h/.local/share/" + id},
           {"HOME", {{"HOME", "/home/ann"}}, "/db", "/home/ann/.local/share/" + id},
           {"empty HOME falls to the user database",
            {{"HOME", ""}},
            "/var/ann",
            "/var/ann/.local/share/" + id},
           {"no HOME falls to the user database", {}, "/var/bob", "/var/bob/.local/share/" + id},
       }) {
    auto got = resolve_data_folder(lookup_of(c.env, c.db), id);
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(got)) << c.what;
    EXPECT_EQ(std::get<std::filesystem::path>(got), c.folder) << c.what;
  }
}

TEST(DataFolder, NoHomeAtAllIsTheUsersMessage) {
  // With HOME empty, both a missing database home and an empty one must end in the message.
  for (auto db : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto got = resolve_data_folder(lookup_of({{"HOME", ""}}, db), "id");
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_TRUE(std::get<std::string>(got).starts_with("No writable app-data folder: "));
  }
}

using TempDir = vx::testing::TempFolder;

TEST(DataFolder, IsCreatedWithItsParentsAndMayExist) {
  TempDir tmp;
  auto folder = tmp.path() / "a" / "b" / "com.corvane.vexmoor";
  EXPECT_EQ(create_data_folder(folder), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // A second call on the folder that now exists must succeed too.
  EXPECT_EQ(create_data_folder(folder), std::nullopt);
}

// The message names the folder and says why in plain words.
TEST(DataFolder, CreationFailureNamesTheFolderAndWhy) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  std::filesystem::create_directories(tmp.path() / "locked");
  ::chmod((tmp.path() / "locked").c_str(), 0500);
  struct Case {
    std::string what;
    std::filesystem::path folder;
    std::string why;
    bool as_root;  // whether it fails for root as well
  };
  for (const auto& c : std::vector<Case>{
           {"a file where a parent goes", tmp.path() / "file" / "com.corvane.vexmoor",
            "a file stands where a folder should be", true},
           {"a file where the folder goes", tmp.path() / "file",
            "a file stands where a folder should be", true},
           {"a parent that may not be written", tmp.path() / "locked" / "com.corvane.vexmoor",
            "permission was refused", false},
       }) {
    // Root passes mode checks, so the locked case is skipped when running as root.
    if (!c.as_root && ::geteuid() == 0) continue;
    EXPECT_EQ(create_data_folder(c.folder),
              "No writable app-data folder: " + c.folder.string() + " cannot be created: " + c.why)
        << c.what;
  }
  ::chmod((tmp.path() / "locked").c_str(), 0700);
}

}  // namespace
}  // namespace vx::app
