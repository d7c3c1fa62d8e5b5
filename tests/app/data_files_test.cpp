// Whatever stands in place of a data file, start-up takes the defaults at
// once and goes on, and the next save neither hangs nor loses what the user
// had: settings.json, wordlist.json and stats.json, each against a folder, a
// FIFO, a link to /dev/zero, a file nested too deep, a file over the read cap
// and a file its owner may not read.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "beep/fake_output.h"
#include "files/files.h"
#include "support/bounded.h"
#include "support/temp_folder.h"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using vx::testing::TempFolder;

struct Slot {
  const char* file;
  const char* save;  // a command that saves the file
  const char* save_args;
  const char* refused;  // its answer when the file must not be replaced; "" for any text
  const char* read;     // a command whose answer shows what was loaded
  const char* read_args;
};

const Slot kSlots[] = {
    {"settings.json", "save_settings", R"({"incoming": {"volume": 0.5}})",
     "Could not save your settings", "get_settings", "{}"},
    // The word list's save answers the operating system's own text.
    {"wordlist.json", "add_word", R"({"phrase": "zorkmid", "tier": "mild"})", "", "word_list",
     "{}"},
    {"stats.json", "clear_all_stats", "{}", "Could not save your stats", "history",
     R"({"range": "all-time"})"},
};

enum class Kind { Folder, Fifo, DevZero, Deep, OverCap, Unreadable };

struct Case {
  const Slot* slot;
  Kind kind;
  const char* name;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.slot->file << ", " << c.name;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `fn`; a call that does not come back in time ends the test process,
// since the call still uses the test's objects.
template <typename F>
auto bounded(const char* what, F fn) {
  auto result = vx::testing::within(std::chrono::seconds(5), std::move(fn));
  if (!result) {
    std::fprintf(stderr, "%s did not come back within 5 s\n", what);
    std::_Exit(1);
  }
  return std::move(*result);
}

struct Rig {
  TempFolder home;
  std::shared_ptr<beep::FakeAudio> audio = beep::FakeAudio::create();
  shell::Config config = build_app_context({}, {});
  shell::App app{config, nullptr};
  testing::FakeWindow window;

  Rig() {
    audio->set_devices({"Speakers"});
    audio->set_default("Speakers");
  }
  fs::path folder() const { return home.path() / ".local/share/com.corvane.vexmoor"; }
  std::optional<std::string> setup() {
    return setup_app_with(app, testing::home_at(home.path()), [this] { return audio->system(); });
  }
  testing::Outcome call(const std::string& name, const std::string& args) {
    return testing::call(app, window, name, args);
  }
};

// Runs the current test again as the user nobody, from a copy of this
// executable that nobody may run: root reads any file, whatever its mode.
void rerun_as_nobody() {
  TempFolder dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path exe = dir.path() / "data_files_test";
  fs::copy_file("/proc/self/exe", exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command =
      "timeout 120 setpriv --reuid=65534 --regid=65534 --clear-groups "
      "env HOME=/tmp TMPDIR=/tmp " +
      exe.string() + " --gtest_filter='" + filter + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

class DataFiles : public ::testing::TestWithParam<Case> {};

TEST_P(DataFiles, StartWithDefaultsAndSaveWithoutLoss) {
  const Case& c = GetParam();
  const Slot& slot = *c.slot;
  if (c.kind == Kind::Unreadable && ::geteuid() == 0) {
    rerun_as_nobody();
    return;
  }

  // What a first start answers.
  Rig fresh;
  ASSERT_EQ(fresh.setup(), std::nullopt);
  const std::string defaults = fresh.call(slot.read, slot.read_args).text;

  Rig rig;
  fs::create_directories(rig.folder());
  const fs::path file = rig.folder() / slot.file;
  const fs::path aside = rig.folder() / (std::string(slot.file) + ".damaged");
  std::string original;
  switch (c.kind) {
    case Kind::Folder:
      fs::create_directories(file / "inner");
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Kind::DevZero:
      fs::create_symlink("/dev/zero", file);
      break;
    case Kind::Deep:
      original =
          R"({"zz":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"version":1})";
      std::ofstream(file) << original;
      break;
    case Kind::OverCap:
      // Sparse: past the cap without taking the space.
      std::ofstream(file) << "{}";
      fs::resize_file(file, files::kMaxReadBytes + 1);
      break;
    case Kind::Unreadable:
      original = R"({"version": 1, "sessions": [], "added": [], "volume": 0.3})";
      std::ofstream(file) << original;
      fs::permissions(file, fs::perms::none);
      break;
  }

  ::testing::internal::CaptureStderr();
  const auto started = bounded("start-up", [&rig] { return rig.setup(); });
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(started, std::nullopt);
  EXPECT_EQ(rig.call(slot.read, slot.read_args).text, defaults) << "defaults after start-up";
  // The page is not told, but the reason is on standard error.
  EXPECT_NE(said.find("[data] " + file.string() + " could not be read ("), std::string::npos)
      << said;
  if (c.kind == Kind::OverCap) {
    EXPECT_NE(said.find("larger than " + std::to_string(files::kMaxReadBytes)), std::string::npos)
        << said;
  }
  if (c.kind == Kind::OverCap) {
    EXPECT_FALSE(fs::exists(aside)) << "a file over the cap is not copied at start-up";
  }

  auto saved = bounded("the save", [&] { return rig.call(slot.save, slot.save_args); });
  switch (c.kind) {
    case Kind::Folder:
      // Nothing can be renamed over a folder; the folder and what it holds stay.
      EXPECT_FALSE(saved.ok);
      if (*slot.refused) {
        EXPECT_EQ(saved.text, slot.refused);
      }
      EXPECT_TRUE(fs::is_directory(file / "inner"));
      break;
    case Kind::Fifo:
    case Kind::DevZero:
      // Neither holds anything of the user's; the save puts a file in its place.
      EXPECT_TRUE(saved.ok) << saved.text;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_FALSE(fs::exists(aside));
      break;
    case Kind::Deep:
      EXPECT_TRUE(saved.ok) << saved.text;
      EXPECT_EQ(read_text(aside), original) << "the damaged file is kept aside";
      EXPECT_NE(read_text(file), original);
      break;
    case Kind::OverCap:
      EXPECT_TRUE(saved.ok) << saved.text;
      EXPECT_EQ(fs::file_size(aside), files::kMaxReadBytes + 1) << "moved aside by the save";
      EXPECT_LT(fs::file_size(file), 100'000u);
      break;
    case Kind::Unreadable:
      // No copy could be kept, so the file is not replaced, loudly.
      EXPECT_FALSE(saved.ok);
      if (*slot.refused) {
        EXPECT_EQ(saved.text, slot.refused);
      } else {
        EXPECT_EQ(saved.text, std::error_code(EACCES, std::generic_category()).message());
      }
      EXPECT_FALSE(fs::exists(aside));
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read_text(file), original);
      // Once it can be copied aside, saving goes on as usual.
      saved = rig.call(slot.save, slot.save_args);
      EXPECT_TRUE(saved.ok) << saved.text;
      EXPECT_EQ(read_text(aside), original);
      break;
  }
}

std::vector<Case> all_cases() {
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::Folder, "folder"}, {Kind::Fifo, "fifo"},        {Kind::DevZero, "dev_zero"},
      {Kind::Deep, "deep"},     {Kind::OverCap, "over_cap"}, {Kind::Unreadable, "mode_000"},
  };
  std::vector<Case> cases;
  for (const auto& slot : kSlots) {
    for (const auto& [kind, name] : kinds) cases.push_back({&slot, kind, name});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DataFiles, ::testing::ValuesIn(all_cases()),
                         [](const auto& param_info) {
                           std::string file = param_info.param.slot->file;
                           return file.substr(0, file.find('.')) + "_" + param_info.param.name;
                         });

}  // namespace
}  // namespace vx::app
