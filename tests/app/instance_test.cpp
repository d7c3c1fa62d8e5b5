// The pieces of one program per data folder: the application id each folder
// registers under, and the data folder's lock.
#include "app/instance.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

// Declared here for posix_spawn, so the spawned program gets the test's environment.
extern char** environ;

namespace vx::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vx::testing::TempFolder;

constexpr const char* kId = "com.corvane.vexmoor";

// The plain id is expected only when the folder resolves to the default one, even through a link,
// a .. detour, or before it exists. Any other folder, or no default at all, gets the id plus a
// dotted suffix, and every id must pass GLib's check.
TEST(InstanceId, IsTheIdentifierForTheDefaultFolderOnlyAndValidForEveryFolder) {
  TempFolder tmp;
  const fs::path home = tmp / "home";
  const fs::path standard = home / ".local/share" / kId;
  fs::create_directories(standard);
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(home, tmp / "home-link");
  struct Case {
    std::string what;
    fs::path folder;
    std::optional<fs::path> default_folder;
    bool plain;
  };
  for (const auto& c : std::vector<Case>{
           {"the default folder", standard, standard, true},
           {"the default folder, not made yet", tmp / "new" / kId, tmp / "new" / kId, true},
           {"the default folder through a link", tmp / "home-link/.local/share" / kId, standard,
            true},
           {"the default folder with a detour", home / ".local/share/../share" / kId, standard,
            true},
           {"another folder", tmp / "elsewhere" / kId, standard, false},
           {"a folder with spaces and accents", tmp / "Données de Zoë" / kId, standard, false},
           {"no default folder at all", standard, std::nullopt, false},
       }) {
    const std::string id = instance_id(kId, c.folder, c.default_folder);
    EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << c.what << ": " << id;
    if (c.plain) {
      EXPECT_EQ(id, kId) << c.what;
    } else {
      EXPECT_TRUE(id.starts_with(std::string(kId) + ".")) << c.what << ": " << id;
    }
  }
}

// Five folders that differ only by case or by nesting ("a/b" against "ab") must get five distinct
// ids, and asking twice for one folder must give the same id.
TEST(InstanceId, DiffersBetweenFoldersAndStaysTheSameForOne) {
  TempFolder tmp;
  const std::optional<fs::path> standard = tmp / "home/.local/share" / kId;
  std::set<std::string> ids;
  for (const char* data_home : {"a", "b", "a/b", "ab", "A"}) {
    const fs::path folder = tmp / data_home / kId;
    const std::string id = instance_id(kId, folder, standard);
    EXPECT_EQ(instance_id(kId, folder, standard), id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 5u);
}

// A process that holds the folder's lock until it is killed; `ready` is
// written once it holds it.
pid_t hold_in_child(const fs::path& folder) {
  // The child reports over the pipe whether it took the lock, then waits in pause until a signal
  // kills it.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    auto taken = FolderLock::take(folder);
    const char held = std::holds_alternative<FolderLock>(taken) ? 'y' : 'n';
    // _exit leaves the child without running the test process's exit handlers.
    if (write(ready[1], &held, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char held = 'n';
  // read returns 0 if the child ends without writing, which counts as a failure; on any failure
  // the child is killed and reaped, and -1 is returned.
  if (read(ready[0], &held, 1) != 1 || held != 'y') {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

// Even a second take in the same process is Busy and names this process, so the lock belongs to
// the FolderLock object rather than the process; it is freed once the first goes out of scope.
TEST(FolderLock, OneHolderAtATimeAndTheOthersLearnWhichProcess) {
  TempFolder folder;
  {
    auto first = FolderLock::take(folder.path());
    ASSERT_TRUE(std::holds_alternative<FolderLock>(first));
    auto second = FolderLock::take(folder.path());
    ASSERT_TRUE(std::holds_alternative<FolderLock::Busy>(second));
    EXPECT_EQ(std::get<FolderLock::Busy>(second).holder, getpid());
  }
  EXPECT_TRUE(std::holds_alternative<FolderLock>(FolderLock::take(folder.path())));
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The holder's id goes into a lock file of the folder's own, whatever it held
// before, but never through a hard link into a file that has another name:
// that file keeps its text, and the lock works all the same.
TEST(FolderLock, WritesItsIdOnlyIntoALockFileOfItsOwn) {
  struct Case {
    std::string what;
    std::optional<std::string> lock_file;  // what the lock file holds before
    bool hard_linked;                      // to notes.txt beside the folder
  };
  // What a lock file of the folder's own must hold afterwards: this process's id and a newline,
  // replacing older text such as "12345\nand more".
  const std::string own = std::to_string(getpid()) + "\n";
  for (const auto& c : std::vector<Case>{
           {"no lock file yet", std::nullopt, false},
           {"one left by an earlier run", "12345\nand more", false},
           {"a hard link to the user's notes", "my notes\n", true},
       }) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    const fs::path folder = tmp / "data";
    const fs::path lock_file = folder / std::string(kLockFileName);
    fs::create_directories(folder);
    if (c.hard_linked) {
      std::ofstream(tmp / "notes.txt") << *c.lock_file;
      fs::create_hard_link(tmp / "notes.txt", lock_file);
    } else if (c.lock_file) {
      std::ofstream(lock_file) << *c.lock_file;
    }

    auto taken = FolderLock::take(folder);
    ASSERT_TRUE(std::holds_alternative<FolderLock>(taken));
    EXPECT_TRUE(std::holds_alternative<FolderLock::Busy>(FolderLock::take(folder)));
    if (c.hard_linked) {
      EXPECT_EQ(text_of(tmp / "notes.txt"), *c.lock_file);
      // A link count of 2 shows the lock path is still the same file as notes.txt, left in place
      // rather than replaced, while the Busy answer above shows the lock still works.
      EXPECT_EQ(fs::hard_link_count(lock_file), 2u);
    } else {
      EXPECT_EQ(text_of(lock_file), own);
    }
  }
}

TEST(FolderLock, AKilledHolderLeavesItFree) {
  TempFolder folder;
  const pid_t holder = hold_in_child(folder.path());
  ASSERT_GT(holder, 0);
  auto busy = FolderLock::take(folder.path());
  ASSERT_TRUE(std::holds_alternative<FolderLock::Busy>(busy));
  EXPECT_EQ(std::get<FolderLock::Busy>(busy).holder, holder);
  kill(holder, SIGKILL);
  // Reaped before retaking, so the holder is gone rather than a zombie.
  waitpid(holder, nullptr, 0);
  // The process id it wrote names nobody now.
  auto taken = FolderLock::take(folder.path());
  ASSERT_TRUE(std::holds_alternative<FolderLock>(taken));
}

TEST(FolderLock, WaitsItsPatienceForAHolderThatIsEnding) {
  TempFolder folder;
  const pid_t holder = hold_in_child(folder.path());
  ASSERT_GT(holder, 0);
  std::thread ending([holder] {
    std::this_thread::sleep_for(200ms);
    kill(holder, SIGKILL);
  });
  // Thirty seconds of patience against a holder killed after 200 ms: success shows take keeps
  // trying while the holder ends, instead of giving up at once.
  auto taken = FolderLock::take(folder.path(), 30s);
  ending.join();
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(std::holds_alternative<FolderLock>(taken));
}

TEST(FolderLock, AProgramStartedByTheHolderDoesNotKeepIt) {
  TempFolder folder;
  pid_t sleeper = -1;
  {
    auto held = FolderLock::take(folder.path());
    ASSERT_TRUE(std::holds_alternative<FolderLock>(held));
    // Writable arrays, because posix_spawn's argv takes char* rather than const char*.
    char sleep[] = "/bin/sleep", seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&sleeper, sleep, nullptr, nullptr, argv, environ), 0);
  }
  // The holder's FolderLock has gone out of scope while the spawned sleep still runs; success
  // shows the spawned program did not keep the lock.
  auto taken = FolderLock::take(folder.path());
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(std::holds_alternative<FolderLock>(taken));
}

TEST(FolderLock, ALockFileThatCannotBeUsedIsAnErrorNotBusy) {
  TempFolder tmp;
  fs::create_directories(tmp / "folder" / std::string(kLockFileName));
  // A folder sitting where the lock file should be, and a folder that does not exist, both give
  // Error with a reason, never Busy.
  for (const auto& [what, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"the lock file is a folder", tmp / "folder"}, {"no folder", tmp / "missing"}}) {
    auto taken = FolderLock::take(folder);
    ASSERT_TRUE(std::holds_alternative<FolderLock::Error>(taken)) << what;
    EXPECT_FALSE(std::get<FolderLock::Error>(taken).reason.empty()) << what;
  }
}

}  // namespace
}  // namespace vx::app
