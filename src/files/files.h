// Opening and reading files that come from outside the program (the data
// files, a custom sound) without letting what stands at the path block or
// exhaust the process: only regular files are opened, never waiting on a
// FIFO or a device, and whole-file reads stop at a size cap. Also the words
// the user is told for a file system error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace vx::files {

// An open file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct OpenError {
  bool missing = false;  // nothing at the path (or a parent is missing)
  std::string reason;    // the operating system's text, or what stands there
};

// Opens the file for reading when it is a regular file (symbolic links are
// followed). A folder, FIFO, socket or device is refused without being
// opened, so nothing at the path can make this wait.
std::variant<Fd, OpenError> open_regular(const std::filesystem::path& path);

// Far above any file the program reads whole.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{256} << 20;

struct ReadError {
  bool missing = false;
  std::string reason;
};

// The whole of a regular file, at most `cap` bytes; a longer file is an error.
std::variant<std::string, ReadError> read_regular(const std::filesystem::path& path,
                                                  std::uint64_t cap = kMaxReadBytes);

// Makes `path` a new, empty file open for writing. The name is the caller's
// own (a temporary or partial file it renames later), so whatever stands
// there but a folder is removed first, never opened or followed: a link to a
// file elsewhere is not written through, and a FIFO never holds the caller
// waiting. No descriptor, with errno set, on failure: EISDIR for a folder at
// the name, EEXIST when something keeps making entries there.
Fd create_fresh(const std::filesystem::path& path);

// What the user is told for an operating system's error: "the disk is full"
// for ENOSPC; the system's own text, lower-cased, for one without words of
// its own.
std::string plain_reason(int error);

}  // namespace vx::files
