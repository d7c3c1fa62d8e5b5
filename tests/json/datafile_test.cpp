#include "json/datafile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/bounded.h"

namespace vx::datafile {
namespace {
namespace fs = std::filesystem;

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("datafile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(DataFileTest, WritesThroughTemporaryFile) {
  auto err = write_atomically(dir_ / "a" / "b", "settings.json", "{}");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(read_all(dir_ / "a" / "b" / "settings.json"), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "settings.json.tmp"));
  EXPECT_EQ(temp_path_for(dir_ / "stats.json"), dir_ / "stats.json.tmp");
}

TEST_F(DataFileTest, ReportsTheFailingStage) {
  if (::geteuid() == 0) {
    // Root ignores permission bits; a file in place of the folder fails for everyone.
  }
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  auto err = write_atomically(dir_ / "file" / "sub", "stats.json", "{}");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->stage, WriteStage::CreateFolder);
  EXPECT_EQ(err->path, dir_ / "file" / "sub");

  // A folder standing where the target goes makes the rename fail.
  fs::create_directories(dir_ / "d" / "stats.json" / "inner");
  err = write_atomically(dir_ / "d", "stats.json", "{\"new\":1}");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->stage, WriteStage::Rename);
  EXPECT_EQ(read_all(dir_ / "d" / "stats.json.tmp"), "{\"new\":1}");

  // A folder standing where the temporary file goes makes the write fail.
  fs::create_directories(dir_ / "e" / "stats.json.tmp");
  err = write_atomically(dir_ / "e", "stats.json", "{}");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->stage, WriteStage::WriteTemp);
  EXPECT_EQ(err->path, dir_ / "e" / "stats.json.tmp");
}

TEST_F(DataFileTest, DamagedCopyReplacesOlderOne) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "wordlist.json.damaged") << "old";
  std::ofstream(dir_ / "wordlist.json") << "{broken";
  keep_damaged_copy(dir_ / "wordlist.json");
  EXPECT_EQ(read_all(dir_ / "wordlist.json.damaged"), "{broken");
  EXPECT_EQ(read_all(dir_ / "wordlist.json"), "{broken");
  keep_damaged_copy(dir_ / "missing.json");
  EXPECT_FALSE(fs::exists(dir_ / "missing.json.damaged"));
}

// Only a regular file is read, and only up to the cap; whatever else stands
// at the path is unreadable at once, without waiting on it.
TEST_F(DataFileTest, ReadsOnlyRegularFilesUpToTheCap) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  std::ofstream(dir_ / "file") << "12345";
  fs::create_symlink(dir_ / "file", dir_ / "link");
  struct Case {
    fs::path path;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {dir_ / "folder", std::nullopt},  {dir_ / "fifo", std::nullopt},
      {"/dev/zero", std::nullopt},      {dir_ / "zero", std::nullopt},
      {dir_ / "missing", std::nullopt}, {dir_ / "link", "12345"},
  };
  for (const auto& c : cases) {
    auto got = vx::testing::within(std::chrono::seconds(3), [&c] { return read_all(c.path); });
    ASSERT_TRUE(got.has_value()) << c.path << " kept the read waiting";
    EXPECT_EQ(*got, c.text) << c.path;
  }
  EXPECT_TRUE(std::get<files::ReadError>(files::read_regular(dir_ / "missing")).missing);
  EXPECT_FALSE(std::get<files::ReadError>(files::read_regular(dir_ / "fifo")).missing);
  EXPECT_EQ(std::get<std::string>(files::read_regular(dir_ / "file", 5)), "12345");
  EXPECT_EQ(std::get<files::ReadError>(files::read_regular(dir_ / "file", 4)).reason,
            "it is larger than 4 bytes");
}

}  // namespace
}  // namespace vx::datafile
