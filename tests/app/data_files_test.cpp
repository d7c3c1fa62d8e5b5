// Whatever stands in place of a data file, start-up takes the defaults at
// once and goes on, and the next save neither hangs nor loses what the user
// had: settings.json, wordlist.json and stats.json, each against a folder, a
// FIFO, a link to /dev/zero, a file nested too deep, a file over the read cap
// and a file its owner may not read. Damaged files are kept aside once each,
// under a name that is free whatever else the folder holds; a temporary file
// left by a save cut off is gone at the next start; and a save that fails
// says why.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "beep/fake_output.h"
#include "files/files.h"
#include "support/bounded.h"
#include "support/ci.h"
#include "support/temp_folder.h"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using vx::testing::TempFolder;

struct Slot {
  const char* file;
  const char* save;  // a command that saves the file
  const char* save_args;
  // How its failed save begins when the file could not be replaced; "" when
  // the answer is the operating system's own text (the word list's).
  const char* heading;
  const char* read;  // a command whose answer shows what was loaded
  const char* read_args;
};

const Slot kSlots[] = {
    {"settings.json", "save_settings", R"({"incoming": {"volume": 0.5}})",
     "Could not save your settings", "get_settings", "{}"},
    {"wordlist.json", "add_word", R"({"phrase": "zorkmid", "tier": "mild"})", "", "word_list",
     "{}"},
    {"stats.json", "clear_all_stats", "{}", "Could not save your stats", "history",
     R"({"range": "all-time"})"},
};

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The answer of a save that could not replace the file, for `reason`.
std::string refused_answer(const Slot& slot, const std::string& reason, int error) {
  if (!*slot.heading) return system_text(error);
  return std::string(slot.heading) + ": " + reason;
}

// The answer of a save whose temporary file could not be written.
std::string unwritten_answer(const Slot& slot, const fs::path& folder, const std::string& reason,
                             int error) {
  if (!*slot.heading) return system_text(error);
  return "Could not write " + (folder / slot.file).string() + ".tmp: " + reason;
}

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

// One start of the application with its home at `home`.
struct Start {
  fs::path home_path;
  std::shared_ptr<beep::FakeAudio> audio = beep::FakeAudio::create();
  shell::Config config = build_app_context({}, {});
  shell::App app{config, nullptr};
  testing::FakeWindow window;

  explicit Start(fs::path home) : home_path(std::move(home)) {
    audio->set_devices({"Speakers"});
    audio->set_default("Speakers");
  }
  fs::path folder() const { return home_path / ".local/share/com.corvane.vexmoor"; }
  std::optional<std::string> setup() {
    return setup_app_with(app, testing::home_at(home_path), [this] { return audio->system(); });
  }
  testing::Outcome call(const std::string& name, const std::string& args) {
    return testing::call(app, window, name, args);
  }
};

struct OwnHome {
  TempFolder home;
};

// A start in a home of its own.
struct Rig : OwnHome, Start {
  Rig() : Start(home.path()) {}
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
      EXPECT_EQ(saved.text, refused_answer(slot, "a folder stands in the way", EISDIR));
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
      EXPECT_EQ(saved.text, refused_answer(slot,
                                           "the unreadable " + std::string(slot.file) +
                                               " could not be copied aside (permission was "
                                               "refused)",
                                           EACCES));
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

// What stands at a path, to compare folders by: a file's bytes, "-> target"
// for a link, "<folder>" for a folder.
std::string describe(const fs::path& p) {
  const auto st = fs::symlink_status(p);
  if (fs::is_symlink(st)) return "-> " + fs::read_symlink(p).string();
  if (fs::is_directory(st)) return "<folder>";
  return read_text(p);
}

// Makes what `describe` gives.
void make_entry(const fs::path& p, const std::string& what) {
  if (what.rfind("-> ", 0) == 0) {
    fs::create_symlink(what.substr(3), p);
  } else if (what == "<folder>") {
    fs::create_directories(p / "inner");
  } else {
    std::ofstream(p) << what;
  }
}

using Entries = std::map<std::string, std::string>;

// Every entry of `folder` whose name begins with `prefix`.
Entries entries_of(const fs::path& folder, const std::string& prefix) {
  Entries found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found[name] = describe(e.path());
  }
  return found;
}

// "{X}" in a name or a text stands for the data file's name; "{longest}" for
// the damaged copy's number that makes its name as long as a name can be.
std::string fill_in(std::string text, const std::string& file) {
  for (std::size_t at; (at = text.find("{X}")) != std::string::npos;) text.replace(at, 3, file);
  const std::string longest = "{longest}";
  if (const auto at = text.find(longest); at != std::string::npos) {
    const std::size_t digits = NAME_MAX - (file.size() + std::string(".damaged.").size());
    text.replace(at, longest.size(), std::string(digits, '9'));
  }
  return text;
}

Entries fill_in(const Entries& entries, const std::string& file) {
  Entries out;
  for (const auto& [name, what] : entries) out[fill_in(name, file)] = fill_in(what, file);
  return out;
}

// One case of a table, for one of the data files.
template <typename Case>
struct PerFile {
  const Slot* slot;
  const Case* c;
};

template <typename Case>
void PrintTo(const PerFile<Case>& p, std::ostream* os) {
  *os << p.slot->file << ", " << p.c->name;
}

// Every case for every data file.
template <typename Case, std::size_t N>
std::vector<PerFile<Case>> per_file(const Case (&cases)[N]) {
  std::vector<PerFile<Case>> out;
  for (const auto& slot : kSlots) {
    for (const auto& c : cases) out.push_back({&slot, &c});
  }
  return out;
}

template <typename Case>
std::string param_name(const ::testing::TestParamInfo<PerFile<Case>>& info) {
  const std::string file = info.param.slot->file;
  return file.substr(0, file.find('.')) + "_" + info.param.c->name;
}

struct CopyCase {
  const char* name;
  Entries before;                   // copies already there
  std::vector<std::string> starts;  // what the data file holds at each start
  Entries after;                    // the copies after the last start
  const char* last_start_says;      // on standard error, at the last start
};

const CopyCase kCopyCases[] = {
    {"same_damage_three_starts",
     {},
     {"{bad", "{bad", "{bad"},
     {{"{X}.damaged", "{bad"}},
     "the same bytes are already kept as {X}.damaged"},
    {"damage_changes",
     {},
     {"{one", "{two", "{two"},
     {{"{X}.damaged", "{one"}, {"{X}.damaged.2", "{two"}},
     "the same bytes are already kept as {X}.damaged.2"},
    // Only the newest copy counts: an older one with the same bytes does not.
    {"an_older_copy_is_the_same",
     {{"{X}.damaged", "{bad"}, {"{X}.damaged.2", "{other"}},
     {"{bad"},
     {{"{X}.damaged", "{bad"}, {"{X}.damaged.2", "{other"}, {"{X}.damaged.3", "{bad"}},
     "a copy is kept as {X}.damaged.3"},
    // A link holds nothing: it could be gone with the file it points at.
    {"newest_is_a_link_to_the_file",
     {{"{X}.damaged.2", "-> {X}"}},
     {"{bad"},
     {{"{X}.damaged.2", "-> {X}"}, {"{X}.damaged.3", "{bad"}},
     "a copy is kept as {X}.damaged.3"},
    // Followed, the link would plant the copy outside the data folder.
    {"dangling_link_in_the_way",
     {{"{X}.damaged", "-> ../planted"}},
     {"{bad", "{bad"},
     {{"{X}.damaged", "-> ../planted"}, {"{X}.damaged.2", "{bad"}},
     "the same bytes are already kept as {X}.damaged.2"},
    {"folder_in_the_way",
     {{"{X}.damaged.5", "<folder>"}},
     {"{bad"},
     {{"{X}.damaged.5", "<folder>"}, {"{X}.damaged.6", "{bad"}},
     "a copy is kept as {X}.damaged.6"},
    {"nine_digits",
     {{"{X}.damaged.999999999", "{old"}},
     {"{bad", "{worse"},
     {{"{X}.damaged.999999999", "{old"},
      {"{X}.damaged.1000000000", "{bad"},
      {"{X}.damaged.1000000001", "{worse"}},
     "a copy is kept as {X}.damaged.1000000001"},
    {"beyond_64_bits",
     {{"{X}.damaged.99999999999999999999", "{old"}},
     {"{bad"},
     {{"{X}.damaged.99999999999999999999", "{old"}, {"{X}.damaged.100000000000000000000", "{bad"}},
     "a copy is kept as {X}.damaged.100000000000000000000"},
    // One more would not fit in a name: the lowest free number then.
    {"longest_name",
     {{"{X}.damaged", "{first"}, {"{X}.damaged.{longest}", "{old"}},
     {"{bad"},
     {{"{X}.damaged", "{first"}, {"{X}.damaged.{longest}", "{old"}, {"{X}.damaged.2", "{bad"}},
     "a copy is kept as {X}.damaged.2"},
    // Names that only look like copies are not counted.
    {"names_not_in_the_series",
     {{"{X}.damaged.07", "a"}, {"{X}.damaged.1", "b"}, {"{X}.damaged.3x", "c"}},
     {"{bad"},
     {{"{X}.damaged.07", "a"},
      {"{X}.damaged.1", "b"},
      {"{X}.damaged.3x", "c"},
      {"{X}.damaged", "{bad"}},
     "a copy is kept as {X}.damaged"},
};

class DamagedCopies : public ::testing::TestWithParam<PerFile<CopyCase>> {};

// Each start over a damaged file keeps it aside unless the newest copy holds
// it already; whatever stands in the series, a free name is found, nothing in
// the way is followed or replaced, and the next save goes through.
TEST_P(DamagedCopies, KeptOnceUnderAFreeName) {
  const Slot& slot = *GetParam().slot;
  const CopyCase& c = *GetParam().c;
  TempFolder home;
  const fs::path folder = Start(home.path()).folder();
  fs::create_directories(folder);
  for (const auto& [name, what] : fill_in(c.before, slot.file)) make_entry(folder / name, what);

  std::string said;
  for (const auto& text : c.starts) {
    std::ofstream(folder / slot.file) << text;
    Start run(home.path());
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(bounded("start-up", [&run] { return run.setup(); }), std::nullopt);
    said = ::testing::internal::GetCapturedStderr();
  }
  const Entries after = fill_in(c.after, slot.file);
  EXPECT_EQ(entries_of(folder, std::string(slot.file) + "."), after);
  EXPECT_NE(said.find(fill_in(c.last_start_says, slot.file)), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(folder.parent_path() / "planted"));

  Start run(home.path());
  ASSERT_EQ(run.setup(), std::nullopt);
  const auto saved = run.call(slot.save, slot.save_args);
  EXPECT_TRUE(saved.ok) << saved.text;
  EXPECT_NE(read_text(folder / slot.file), c.starts.back());
  EXPECT_EQ(entries_of(folder, std::string(slot.file) + "."), after);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedCopies, ::testing::ValuesIn(per_file(kCopyCases)),
                         param_name<CopyCase>);

struct TempCase {
  const char* name;
  Entries before;  // besides the data file, which holds "{}"
  Entries after;   // all the folder holds after the start
  const char* says;
};

// Besides each case's own, names a save of ours never makes.
const Entries kNotOurs = {{"other.json.tmp", "not ours"}, {"{X}.tmp.1", "not ours either"}};

const TempCase kTempCases[] = {
    {"left_by_a_save_cut_off",
     {{"{X}.tmp", "{\"half\": "}},
     {},
     "[data] removed {folder}/{X}.tmp, left by a save that was cut off"},
    {"a_folder_of_that_name", {{"{X}.tmp", "<folder>"}}, {{"{X}.tmp", "<folder>"}}, ""},
    {"a_link_of_that_name",
     {{"{X}.tmp", "-> keep.txt"}, {"keep.txt", "mine"}},
     {{"keep.txt", "mine"}},
     "[data] removed {folder}/{X}.tmp, left by a save that was cut off"},
    {"a_link_to_nowhere",
     {{"{X}.tmp", "-> nowhere.txt"}},
     {},
     "[data] removed {folder}/{X}.tmp, left by a save that was cut off"},
};

class StaleTemporaryFiles : public ::testing::TestWithParam<PerFile<TempCase>> {};

// The temporary file a save cut off at exit left behind is removed at the
// next start, before anything saves. The name is the program's own: a link
// there goes too, and what it points to is not touched; only a folder of
// that name stays, and no other name is touched.
TEST_P(StaleTemporaryFiles, RemovedAtTheNextStart) {
  const Slot& slot = *GetParam().slot;
  const TempCase& c = *GetParam().c;
  Rig rig;
  const fs::path folder = rig.folder();
  fs::create_directories(folder);
  std::ofstream(folder / slot.file) << "{}";
  Entries before = fill_in(c.before, slot.file);
  before.merge(fill_in(kNotOurs, slot.file));
  for (const auto& [name, what] : before) make_entry(folder / name, what);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(rig.setup(), std::nullopt);
  const std::string said = ::testing::internal::GetCapturedStderr();

  Entries after = fill_in(c.after, slot.file);
  after.merge(fill_in(kNotOurs, slot.file));
  after[slot.file] = "{}";
  EXPECT_EQ(entries_of(folder, ""), after);
  std::string says = fill_in(c.says, slot.file);
  if (const auto at = says.find("{folder}"); at != std::string::npos) {
    says.replace(at, 8, folder.string());
  }
  if (says.empty()) {
    EXPECT_EQ(said.find("[data] removed"), std::string::npos) << said;
  } else {
    EXPECT_NE(said.find(says), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StaleTemporaryFiles, ::testing::ValuesIn(per_file(kTempCases)),
                         param_name<TempCase>);

// Mounts that only this test process sees, in a mount namespace of its own;
// nothing when that is not allowed here, else why not.
std::optional<std::string> private_mounts() {
  static const std::optional<std::string> refused = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
    return std::nullopt;
  }();
  return refused;
}

// A small tmpfs at `at` while it lives.
class Tmpfs {
 public:
  explicit Tmpfs(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    EXPECT_TRUE(mounted_) << std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  void make_read_only() {
    ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0)
        << std::strerror(errno);
  }
  // Writes a file until no block is left.
  void fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

enum class Fault { DiskFull, ReadOnly, PermissionRefused, UnreadableOnAFullDisk };

struct FaultCase {
  const char* name;
  Fault fault;
  int error;
  const char* reason;  // in plain words
};

const FaultCase kFaultCases[] = {
    {"disk_full", Fault::DiskFull, ENOSPC, "the disk is full"},
    {"read_only", Fault::ReadOnly, EROFS, "the folder is read-only"},
    {"permission_refused", Fault::PermissionRefused, EACCES, "permission was refused"},
    // The damaged file cannot be copied aside, so it is not replaced.
    {"unreadable_on_a_full_disk", Fault::UnreadableOnAFullDisk, ENOSPC, "the disk is full"},
};

class FailedSaves : public ::testing::TestWithParam<PerFile<FaultCase>> {};

// Runs `fn` as the user nobody would, on a thread of its own: the file
// system's checks then apply even to root, for this thread only.
template <typename F>
auto as_nobody(F fn) {
  decltype(fn()) result;
  std::thread([&] {
    if (::geteuid() == 0) {
      ::syscall(SYS_setfsuid, 65534);
      ASSERT_EQ(::syscall(SYS_setfsuid, -1), 65534);
    }
    result = fn();
  }).join();
  return result;
}

// A failed save answers with the step that failed and why, in plain words,
// says both on standard error, and leaves the file and the folder as they were.
TEST_P(FailedSaves, SayWhy) {
  const Slot& slot = *GetParam().slot;
  const FaultCase& c = *GetParam().c;
  const bool mounts = c.fault != Fault::PermissionRefused;
  if (mounts) {
    if (auto why = private_mounts()) VX_UNAVAILABLE("needs a tmpfs of its own, but " + *why);
  }
  Rig rig;
  const fs::path folder = rig.folder();
  std::optional<Tmpfs> disk;
  if (mounts) disk.emplace(folder.parent_path());
  fs::create_directories(folder);
  const std::string kept = c.fault == Fault::UnreadableOnAFullDisk ? "{bad" : "{}";
  std::ofstream(folder / slot.file) << kept;

  switch (c.fault) {
    case Fault::DiskFull:
    case Fault::UnreadableOnAFullDisk:
      disk->fill();
      break;
    case Fault::ReadOnly:
      disk->make_read_only();
      break;
    case Fault::PermissionRefused:
      fs::permissions(rig.home.path(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
      fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
      break;
  }
  ASSERT_EQ(rig.setup(), std::nullopt);

  ::testing::internal::CaptureStderr();
  const auto saved = c.fault == Fault::PermissionRefused
                         ? as_nobody([&] { return rig.call(slot.save, slot.save_args); })
                         : rig.call(slot.save, slot.save_args);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(saved.ok);
  if (c.fault == Fault::UnreadableOnAFullDisk) {
    EXPECT_EQ(saved.text, refused_answer(slot,
                                         "the unreadable " + std::string(slot.file) +
                                             " could not be copied aside (" + c.reason + ")",
                                         c.error));
  } else {
    EXPECT_EQ(saved.text, unwritten_answer(slot, folder, c.reason, c.error));
  }
  EXPECT_NE(said.find("[data] " + (folder / slot.file).string() + " was not saved: "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(std::string(c.reason) + " (" + system_text(c.error) + ")"), std::string::npos)
      << said;
  EXPECT_EQ(read_text(folder / slot.file), kept);
  Entries left = entries_of(folder, "");
  EXPECT_EQ(left, (Entries{{slot.file, kept}})) << "nothing half made is left";
}

INSTANTIATE_TEST_SUITE_P(Table, FailedSaves, ::testing::ValuesIn(per_file(kFaultCases)),
                         param_name<FaultCase>);

// A damaged file that is a link onto another file system is copied all the
// same, though the kernel cannot copy between the two itself.
TEST(DamagedCopiesAcross, FileSystems) {
  if (auto why = private_mounts()) VX_UNAVAILABLE("needs a tmpfs of its own, but " + *why);
  Rig rig;
  const fs::path folder = rig.folder();
  fs::create_directories(folder);
  Tmpfs elsewhere(rig.home.path() / "elsewhere");
  const std::string damaged = "{" + std::string(100'000, 'x');
  std::ofstream(rig.home.path() / "elsewhere" / "stats.json") << damaged;
  fs::create_symlink(rig.home.path() / "elsewhere" / "stats.json", folder / "stats.json");

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(rig.setup(), std::nullopt);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("a copy is kept as stats.json.damaged"), std::string::npos) << said;
  EXPECT_EQ(read_text(folder / "stats.json.damaged"), damaged);
}

}  // namespace
}  // namespace vx::app
