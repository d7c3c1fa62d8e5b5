// One Vexmoor per data folder. Each process keeps its own copy of the
// history and saves all of it, so two processes on one folder would lose
// each other's sessions: a start first asks the running one (through the
// session bus) to come forward, and whatever the bus, a lock file in the
// folder keeps a second process from reading or writing any of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "files/files.h"

namespace vx::app {

// The name of the lock file in the data folder.
inline constexpr std::string_view kLockFileName = "vexmoor.lock";

// The application id under which a process whose data folder is `folder`
// registers on the session bus: `identifier` itself for the default folder,
// otherwise `identifier` with a part derived from the folder's real path, so
// that programs with different data folders are different applications even
// on one bus. Two spellings of one folder (a link, "..") give one id.
std::string instance_id(std::string_view identifier, const std::filesystem::path& folder,
                        const std::optional<std::filesystem::path>& default_folder);

// An exclusive lock on the data folder's lock file, held until it is dropped
// or the process ends, however it ends: the kernel lets go of it with the
// last descriptor, and no program this process starts inherits that.
class FolderLock {
 public:
  // Another process holds the lock; its process id when it could be read.
  struct Busy {
    std::optional<pid_t> holder;
  };
  // The lock file cannot be opened or locked at all.
  struct Error {
    std::string reason;
  };
  using Taken = std::variant<FolderLock, Busy, Error>;

  // Takes the lock, trying again while it is busy until `patience` has
  // passed (a process that has just ended may still be letting go of it).
  // Writes this process's id into the lock file once it holds it, when
  // that is a regular file with no other name (never through a hard link).
  static Taken take(const std::filesystem::path& folder,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(0));

 private:
  explicit FolderLock(files::Fd fd) : fd_(std::move(fd)) {}
  files::Fd fd_;
};

// What a start says when it cannot run because another process uses
// `folder` and could not be asked to show its window.
std::string already_running_message(const std::filesystem::path& folder,
                                    std::optional<pid_t> holder);

}  // namespace vx::app
