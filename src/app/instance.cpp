#include "app/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace vx::app {

namespace fs = std::filesystem;

namespace {

// The folder as the file system knows it, followed through links.
fs::path real_path(const fs::path& folder) {
  std::error_code ec;
  auto real = fs::weakly_canonical(folder, ec);
  return (ec ? folder : real).lexically_normal();
}

// The process id written into the lock file by the process that holds it;
// nothing when none is written yet or the process is gone.
std::optional<pid_t> holder_of(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\n' || pid <= 0) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string instance_id(std::string_view identifier, const fs::path& folder,
                        const std::optional<fs::path>& default_folder) {
  const fs::path real = real_path(folder);
  if (default_folder && real_path(*default_folder) == real) return std::string(identifier);
  // FNV-1a over the path's bytes: every process derives the same id for one
  // folder, and the id takes only letters, digits and '_' from it.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : real.native()) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char part[32];
  std::snprintf(part, sizeof part, ".folder_%016llx", static_cast<unsigned long long>(hash));
  return std::string(identifier) + part;
}

FolderLock::Taken FolderLock::take(const fs::path& folder, std::chrono::milliseconds patience) {
  const fs::path path = folder / kLockFileName;
  // Close-on-exec: a program started from here (the web engine's processes)
  // must not keep the folder locked after this process has ended.
  files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
  if (fd.get() < 0) return Error{std::strerror(errno)};
  const auto until = std::chrono::steady_clock::now() + patience;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return Error{std::strerror(e)};
    if (std::chrono::steady_clock::now() >= until) return Busy{holder_of(fd.get())};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A later start that finds the folder taken can name this process. The
  // id goes only into a plain file of the lock's own: a FIFO or device is no
  // place for it, and a file with another name (a hard link, which
  // O_NOFOLLOW does not see) belongs to someone else, whose text it would
  // replace. The lock holds without it.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const bool named =
        ::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), pid.data(), pid.size(), 0) > 0;
  }
  return FolderLock(std::move(fd));
}

std::string already_running_message(const fs::path& folder, std::optional<pid_t> holder) {
  std::string text = "Vexmoor is already running";
  if (holder) text += " (process " + std::to_string(*holder) + ")";
  text += " with the data folder " + folder.string() +
          ", and could not be asked to show its window. Switch to that window, or close it "
          "before starting Vexmoor again: only one Vexmoor at a time can use a data folder.";
  return text;
}

}  // namespace vx::app
