#include "json/datafile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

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
  EXPECT_FALSE(fs::exists(dir_ / "d" / "stats.json.tmp")) << "a failed save leaves nothing behind";

  // A folder standing where the temporary file goes makes the write fail.
  fs::create_directories(dir_ / "e" / "stats.json.tmp");
  err = write_atomically(dir_ / "e", "stats.json", "{}");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->stage, WriteStage::WriteTemp);
  EXPECT_EQ(err->path, dir_ / "e" / "stats.json.tmp");
}

// Every entry of `folder` but `skip`, by name: a file's bytes, "-> target"
// for a link, "<other>" for anything else.
std::map<std::string, std::string> entries_of(const fs::path& folder, const fs::path& skip) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path() == skip) continue;
    const auto st = e.symlink_status();
    found[e.path().filename().string()] =
        fs::is_symlink(st)        ? "-> " + fs::read_symlink(e.path()).string()
        : fs::is_regular_file(st) ? read_all(e.path()).value_or("<unreadable>")
                                  : "<other>";
  }
  return found;
}

// The temporary name is the save's own: whatever stands there but a folder is
// removed unopened, so a save never writes through a link to somewhere else
// nor waits on a FIFO, and its target ends up a file of its own.
TEST_F(DataFileTest, WhateverStandsAtTheTemporaryNameIsNeitherWrittenThroughNorWaitedOn) {
  enum class Kind { LinkToFile, DanglingLink, Fifo, Folder };
  struct Case {
    const char* what;
    Kind kind;
  };
  const std::string text = "{\"new\": 1}";
  for (const Case& c :
       {Case{"link_to_a_file", Kind::LinkToFile}, Case{"dangling_link", Kind::DanglingLink},
        Case{"fifo", Kind::Fifo}, Case{"folder", Kind::Folder}}) {
    SCOPED_TRACE(c.what);
    // The data folder, and beside it what stands outside it.
    const fs::path around = dir_ / c.what;
    const fs::path data = around / "data";
    const fs::path target = data / "stats.json";
    const fs::path tmp = data / "stats.json.tmp";
    fs::create_directories(data);
    std::ofstream(target) << "old";
    std::ofstream(around / "outside.txt") << "not the program's";
    switch (c.kind) {
      case Kind::LinkToFile:
        fs::create_symlink(around / "outside.txt", tmp);
        break;
      case Kind::DanglingLink:
        fs::create_symlink(around / "nowhere.txt", tmp);
        break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
        break;
      case Kind::Folder:
        fs::create_directories(tmp / "inner");
        break;
    }
    const auto outside = entries_of(around, data);

    const auto began = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    const auto saved = vx::testing::within(std::chrono::seconds(10), [data, text] {
      return write_atomically(data, "stats.json", text);
    });
    const std::string said = ::testing::internal::GetCapturedStderr();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(saved.has_value()) << "the save had not returned after " << took.count() << " ms";

    EXPECT_EQ(entries_of(around, data), outside) << "after " << took.count() << " ms";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    if (c.kind == Kind::Folder) {
      ASSERT_TRUE(saved->has_value()) << said;
      EXPECT_EQ((*saved)->stage, WriteStage::WriteTemp);
      EXPECT_EQ((*saved)->reason, "a folder stands in the way");
      EXPECT_EQ(read_all(target), "old");
      EXPECT_TRUE(fs::is_directory(tmp / "inner"));
    } else {
      EXPECT_FALSE(saved->has_value()) << said;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(read_all(target), text);
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
  }
}

// Every damaged copy is kept: the first as "<name>.damaged", later ones
// numbered after the highest there is, so the numbers follow their order
// even when the user has deleted some.
TEST_F(DataFileTest, EveryDamagedCopyIsKept) {
  fs::create_directories(dir_);
  const auto file = dir_ / "wordlist.json";
  for (const char* text : {"{first", "{second", "{third"}) {
    std::ofstream(file) << text;
    keep_damaged_copy(file, "broken");
  }
  EXPECT_EQ(read_all(dir_ / "wordlist.json.damaged"), "{first");
  EXPECT_EQ(read_all(dir_ / "wordlist.json.damaged.2"), "{second");
  EXPECT_EQ(read_all(dir_ / "wordlist.json.damaged.3"), "{third");
  EXPECT_EQ(read_all(file), "{third");

  fs::remove(dir_ / "wordlist.json.damaged.2");
  std::ofstream(dir_ / "wordlist.json.damaged.07") << "not one of ours";
  std::ofstream(file) << "{fourth";
  keep_damaged_copy(file, "broken");
  EXPECT_EQ(read_all(dir_ / "wordlist.json.damaged.4"), "{fourth");
  EXPECT_EQ(read_all(dir_ / "wordlist.json.damaged.3"), "{third");

  keep_damaged_copy(dir_ / "missing.json", "gone");
  EXPECT_FALSE(fs::exists(dir_ / "missing.json.damaged"));
}

// What is written can be read back: a text at the read cap is saved and read
// whole; one byte more is refused at the write stage, the old file kept and
// nothing left behind.
TEST_F(DataFileTest, WritesNothingItCouldNotReadBack) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "stats.json") << "old";
  const std::string at_cap(files::kMaxReadBytes, ' ');
  ASSERT_FALSE(write_atomically(dir_, "stats.json", at_cap).has_value());
  EXPECT_EQ(read_all(dir_ / "stats.json").value_or("").size(), at_cap.size());

  ::testing::internal::CaptureStderr();
  const auto err = write_atomically(dir_, "stats.json", at_cap + " ");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(said, "[data] " + (dir_ / "stats.json").string() + " was not saved: could not write " +
                      (dir_ / "stats.json.tmp").string() + ": it would be larger than 256 MiB\n");
  EXPECT_EQ(err->stage, WriteStage::WriteTemp);
  EXPECT_EQ(err->path, dir_ / "stats.json.tmp");
  EXPECT_EQ(err->reason, "it would be larger than 256 MiB");
  EXPECT_EQ(fs::file_size(dir_ / "stats.json"), at_cap.size());
  EXPECT_FALSE(fs::exists(dir_ / "stats.json.tmp"));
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
