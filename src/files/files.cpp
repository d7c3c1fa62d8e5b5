/*
 * Wraps POSIX calls so that paths from outside are only read when they are regular files.
 * open_regular looks at the path with stat before opening it, opens it non-blocking, then checks
 * the opened descriptor again. read_regular builds on it and reads to end of file under a byte
 * cap. create_fresh clears a name and makes a new file there exclusively. Fd owns each descriptor
 * and closes it when dropped.
 */
#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::files {
namespace {

// Its only callers test S_ISREG first, so every mode that reaches it gets a refusal. Links are
// already followed by stat and fstat.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a pipe";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  return "it is not a regular file";
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the other one's is taken. A self-move is skipped so that
    // the descriptor is not closed under itself.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::variant<Fd, OpenError> open_regular(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // c_str would end the name at an embedded NUL and open a different path, so such a name is
  // reported as missing.
  if (name.find('\0') != std::string::npos) return OpenError{true, std::strerror(ENOENT)};
  // Looking first keeps devices from being opened at all (opening one can
  // have effects of its own).
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    const int e = errno;
    // ENOTDIR counts as missing: something on the way is not a folder, so nothing can stand at the
    // path.
    return OpenError{e == ENOENT || e == ENOTDIR, std::strerror(e)};
  }
  if (!S_ISREG(st.st_mode)) return OpenError{false, kind_of(st.st_mode)};
  // Non-blocking, in case the path was swapped for a FIFO after the look.
  Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    return OpenError{e == ENOENT, std::strerror(e)};
  }
  // This second look is at what was actually opened, which catches a path swapped between stat and
  // open. On refusal, the Fd closes the descriptor.
  if (::fstat(fd.get(), &st) != 0) return OpenError{false, std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return OpenError{false, kind_of(st.st_mode)};
  // Regular files ignore the flag; clear it all the same for whoever reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // If F_GETFL fails, the flag stays set and the descriptor is still returned.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::variant<std::string, ReadError> read_regular(const std::filesystem::path& path,
                                                  std::uint64_t cap) {
  auto opened = open_regular(path);
  if (auto* e = std::get_if<OpenError>(&opened)) return ReadError{e->missing, e->reason};
  const Fd& fd = std::get<Fd>(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadError{false, std::strerror(errno)};
  const auto too_large = [cap] {
    return ReadError{false, "it is larger than " + std::to_string(cap) + " bytes"};
  };
  // A reported size above the cap fails before anything is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return too_large();

  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    // The size is only a hint (the file may grow, and some report 0), so
    // read on until the end, one byte past the cap at most.
    if (used == text.size()) {
      if (text.size() > cap) return too_large();
      // Example: a file that reports size 0 but holds 10000 bytes grows 0 → 4096 → 8192 → 16384,
      // and the read that returns 0 ends it with 10000 used. Growth stops at cap + 1, so a longer
      // file fills that and is refused at the top of the next round.
      const std::size_t grown = text.size() < 4096 ? 4096 : text.size() * 2;
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(grown, cap + 1)));
    }
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      // Interrupted by a signal before any byte was read, so the read is tried again.
      if (errno == EINTR) continue;
      return ReadError{false, std::strerror(errno)};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > cap) return too_large();
  text.resize(used);
  return text;
}

Fd create_fresh(const std::filesystem::path& path) {
  // Something that keeps making entries at the name wins after a few rounds.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    // lstat does not follow a link, so a link at the name is itself unlinked and its target is
    // left alone.
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return Fd();
      }
      // ENOENT means the entry is already gone, which is the wanted outcome.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fd();
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // EEXIST means something made an entry between the unlink and the open, so the next round
    // looks again. Any other result, success or failure, returns at once with errno from open
    // intact, since an invalid Fd closes nothing.
    if (fd.get() >= 0 || errno != EEXIST) return fd;
  }
  // All 16 rounds were lost to new entries.
  errno = EEXIST;
  return Fd();
}

std::string plain_reason(int error) {
  switch (error) {
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is used up";
    case EROFS:
      return "the folder is read-only";
    case EACCES:
    case EPERM:
      return "permission was refused";
    case EIO:
      return "the disk reported an error";
    case ENOTDIR:
    case EEXIST:
      return "a file stands where a folder should be";
    case EISDIR:
      return "a folder stands in the way";
    case ENOENT:
      return "the folder or the file was removed while saving";
    case ENAMETOOLONG:
      return "the path is too long";
    case ELOOP:
      return "the path has too many symbolic links";
    case EMFILE:
    case ENFILE:
      return "too many files are open";
    case ENOMEM:
      return "there is not enough memory";
    case EFBIG:
      return "the file would be too large";
    case EBUSY:
    case ETXTBSY:
      return "the file is in use";
    // Example: an unlisted error whose text is "Bad file descriptor" becomes "bad file
    // descriptor". Only a leading ASCII capital is changed.
    default: {
      std::string text = std::strerror(error);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
      }
      return text;
    }
  }
}

}  // namespace vx::files
