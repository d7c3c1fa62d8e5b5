#include "json/datafile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace vx::datafile {
namespace fs = std::filesystem;

namespace {

// Data files that were damaged at load and are not kept aside yet: one whose
// copy failed, or one too large to copy at start-up. The save that would
// replace such a file first tries again to keep it. Saves of any thread
// consult the list, so it has a lock of its own.
struct Pending {
  std::mutex mutex;
  std::set<fs::path> files;
};

Pending& pending() {
  static Pending p;
  return p;
}

// Small enough that its pages are not worth more than the reads.
constexpr std::size_t kChunk = std::size_t{64} << 10;
constexpr std::size_t kCopyRange = std::size_t{64} << 20;

// Reads up to `size` bytes, retrying on a signal; the count read, or -1.
ssize_t read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool write_fully(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a regular file for reading; no descriptor (errno set) for anything
// else. A link is followed unless `no_follow`.
files::Fd open_regular_fd(const fs::path& path, bool no_follow) {
  files::Fd fd(::open(path.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  struct stat st {};
  if (fd.get() >= 0 && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    return files::Fd();
  }
  return fd;
}

// Whether the two files hold the same bytes. Any doubt (a read error, a link,
// something that is no regular file) counts as different, so that a copy is
// made rather than skipped.
bool same_bytes(const fs::path& copy, const fs::path& original) {
  const files::Fd a = open_regular_fd(copy, /*no_follow=*/true);
  const files::Fd b = open_regular_fd(original, /*no_follow=*/false);
  struct stat sa {};
  struct stat sb {};
  if (a.get() < 0 || b.get() < 0 || ::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) {
    return false;
  }
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  std::vector<char> x(kChunk), y(kChunk);
  for (;;) {
    const ssize_t n = read_some(a.get(), x.data(), x.size());
    if (n < 0) return false;
    // Regular files give what they hold in full, so the two reads line up.
    const ssize_t m =
        read_some(b.get(), y.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 1)));
    if (m != n) return false;
    if (n == 0) return true;
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

// Numbers of the damaged copies, as decimal text of any length, so that no
// name in the folder, however large its number, can overflow the count.
bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string plus_one(std::string n) {
  for (auto it = n.rbegin(); it != n.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return n;
    }
    *it = '0';
  }
  return "1" + n;
}

// The damaged copies of one file: "<name>.damaged" is number 1, then
// "<name>.damaged.2", ".3" and on (digits without a leading zero). A copy is
// numbered after the highest number in the folder, so the highest is the
// newest. When no higher number fits in a name, the series goes on from its
// lowest free number instead, and the number below that is the newest.
class DamagedSeries {
 public:
  explicit DamagedSeries(const fs::path& path)
      : folder_(path.parent_path()), base_(path.filename().string() + ".damaged") {
    std::string highest;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      // Whatever an entry is (a dangling link, a folder), its name is taken.
      if (auto number = number_of(it->path().filename().string())) {
        if (highest.empty() || number_less(highest, *number)) highest = *number;
        taken_.insert(std::move(*number));
      }
    }
    const long most = ::pathconf(folder_.c_str(), _PC_NAME_MAX);
    name_max_ = most > 0 ? static_cast<std::size_t>(most) : std::size_t{NAME_MAX};
    if (!highest.empty() && fits(plus_one(highest))) {
      newest_ = highest;
      next_ = plus_one(highest);
    } else {
      newest_ = lowest_free();
    }
  }

  // The newest copy; empty when there is none.
  fs::path newest() const { return newest_.empty() ? fs::path() : name(newest_); }

  // The name for the next copy.
  fs::path next() const { return name(next_); }

  // Moves on after the next name could not be made: taken meanwhile
  // (EEXIST), or longer than the folder allows after all (ENAMETOOLONG).
  void skip(int error) {
    if (error == ENAMETOOLONG) {
      name_max_ = std::min(name_max_, name(next_).filename().string().size() - 1);
    } else {
      taken_.insert(next_);
    }
    next_ = plus_one(next_);
    while (taken_.count(next_) != 0) next_ = plus_one(next_);
    if (!fits(next_)) (void)lowest_free();
  }

 private:
  std::optional<std::string> number_of(const std::string& name) const {
    if (name == base_) return "1";
    if (name.size() <= base_.size() + 1 || name.compare(0, base_.size(), base_) != 0 ||
        name[base_.size()] != '.') {
      return std::nullopt;
    }
    std::string number = name.substr(base_.size() + 1);
    if (number[0] == '0' || number == "1" ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return number;
  }

  fs::path name(const std::string& number) const {
    return folder_ / (number == "1" ? base_ : base_ + "." + number);
  }

  bool fits(const std::string& number) const {
    return base_.size() + (number == "1" ? 0 : 1 + number.size()) <= name_max_;
  }

  // Sets the next number to the lowest free one; returns the one below it,
  // empty when that is number 1.
  std::string lowest_free() {
    std::string below;
    next_ = "1";
    while (taken_.count(next_) != 0) {
      below = next_;
      next_ = plus_one(next_);
    }
    return below;
  }

  fs::path folder_;
  std::string base_;
  std::set<std::string> taken_;
  std::size_t name_max_ = NAME_MAX;
  std::string newest_;
  std::string next_;
};

// Makes `to` as a new file holding what `from` holds, never following or
// replacing anything at `to`. 0, or the errno of the failure (EEXIST when the
// name is taken).
int copy_to_new(const fs::path& from, const fs::path& to) {
  const files::Fd in = open_regular_fd(from, /*no_follow=*/false);
  if (in.get() < 0) return errno;
  files::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return errno;
  int error = 0;
  // Copied inside the kernel where the file system can; by hand otherwise.
  bool by_hand = false;
  bool copied = false;
  std::vector<char> buf;
  for (;;) {
    ssize_t n = 0;
    if (!by_hand) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kCopyRange, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !copied &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        by_hand = true;
        buf.resize(kChunk);
        continue;
      }
      copied = true;
    } else {
      n = read_some(in.get(), buf.data(), buf.size());
      if (n > 0 && !write_fully(out.get(), buf.data(), static_cast<std::size_t>(n))) n = -1;
    }
    if (n == 0) break;
    if (n < 0) {
      error = errno;
      break;
    }
  }
  if (::close(out.release()) != 0 && error == 0) error = errno;
  // A half-made copy (the disk full) is no copy.
  if (error != 0) ::unlink(to.c_str());
  return error;
}

struct Kept {
  fs::path name;
  bool already = false;  // an earlier copy holds the same bytes
};

// Puts the file aside under the next damaged name without ever replacing one
// (another process may take a name meanwhile): copied, unless the newest copy
// already holds the same bytes, or for a file beyond the read cap (which no
// copy should take the time and space of) moved. The name it kept it under,
// or the errno of the failure.
std::variant<Kept, int> put_aside(const fs::path& path, bool move) {
  DamagedSeries series(path);
  if (!move) {
    if (const fs::path newest = series.newest(); !newest.empty() && same_bytes(newest, path)) {
      return Kept{newest, true};
    }
  }
  // Each try that finds its name taken means another entry appeared since the
  // folder was read; only something racing to fill the folder gets far.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path aside = series.next();
    int error = 0;
    if (move) {
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
      }
    } else {
      error = copy_to_new(path, aside);
    }
    if (error == 0) return Kept{aside, false};
    if (error != EEXIST && error != ENAMETOOLONG) return error;
    series.skip(error);
  }
  return EEXIST;
}

// Keeps the regular file at `path` aside: moved when it is beyond the read
// cap, else copied. Nothing on success or when there is nothing to keep, else
// the errno of the failure.
std::optional<int> set_aside(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  const auto kept = put_aside(path, /*move=*/!ec && size > files::kMaxReadBytes);
  if (const int* error = std::get_if<int>(&kept)) return *error;
  return std::nullopt;
}

// Nothing when `target` may be replaced now, else the errno of why not.
std::optional<int> refusal_for(const fs::path& target) {
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  auto it = p.files.find(target);
  if (it == p.files.end()) return std::nullopt;
  // The user may have made the file readable, or removed it, meanwhile.
  if (auto error = set_aside(target)) return error;
  p.files.erase(it);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_all(const fs::path& path) {
  auto read = files::read_regular(path);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  return std::nullopt;
}

void keep_damaged_copy(const fs::path& path, const std::string& why) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  std::string kept;
  bool refuse_saves = false;
  if (ec || !fs::is_regular_file(status)) {
    kept = "there is nothing in it to keep";
  } else if (const auto size = fs::file_size(path, ec); !ec && size > files::kMaxReadBytes) {
    // Too large to copy: the save that would replace it moves it aside first.
    kept = "it is moved aside under a .damaged name before anything replaces it";
    refuse_saves = true;
  } else {
    const auto aside = put_aside(path, /*move=*/false);
    if (const int* error = std::get_if<int>(&aside)) {
      kept =
          "it is not replaced until a copy of it can be kept (" + files::plain_reason(*error) + ")";
      refuse_saves = true;
    } else if (const Kept& k = std::get<Kept>(aside); k.already) {
      kept = "the same bytes are already kept as " + k.name.filename().string();
    } else {
      kept = "a copy is kept as " + k.name.filename().string();
    }
  }
  if (refuse_saves) {
    Pending& p = pending();
    std::lock_guard lock(p.mutex);
    p.files.insert(path);
  }
  std::fprintf(stderr, "[data] %s could not be read (%s); starting from the defaults, %s\n",
               path.c_str(), why.c_str(), kept.c_str());
}

fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

void remove_stale_temp(const fs::path& target) {
  const fs::path tmp = temp_path_for(target);
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (::unlink(tmp.c_str()) == 0) {
    std::fprintf(stderr, "[data] removed %s, left by a save that was cut off\n", tmp.c_str());
  }
}

namespace {

// Flushes the folder entry so that the rename itself survives a power cut.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A failed save at `stage`, said on standard error as well: the step, the
// reason in plain words and the operating system's own text. `reason` is for
// a failure that is no system error (`error` 0), or overrides the plain one.
WriteError failed(const fs::path& target, WriteStage stage, const fs::path& path,
                  const std::string& step, int error, std::string reason = {}) {
  const std::string plain = error != 0 ? files::plain_reason(error) : reason;
  std::string line = "[data] " + target.string() + " was not saved: " + step + ": " + plain;
  if (error != 0) line += std::string(" (") + std::strerror(error) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  return WriteError{stage, path, error != 0 ? std::strerror(error) : reason,
                    reason.empty() ? plain : std::move(reason)};
}

}  // namespace

std::optional<WriteError> write_atomically(const fs::path& folder, const std::string& file_name,
                                           const std::string& text) {
  const fs::path target = folder / file_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return failed(target, WriteStage::CreateFolder, folder, "could not create " + folder.string(),
                  ec.value());
  }

  if (auto error = refusal_for(target)) {
    return failed(target, WriteStage::Rename, target,
                  "it could not be read and no copy of it could be kept", *error,
                  "the unreadable " + file_name + " could not be copied aside (" +
                      files::plain_reason(*error) + ")");
  }
  const fs::path tmp = temp_path_for(target);
  const std::string writing = "could not write " + tmp.string();
  // A file too large to be read back would read as damaged at the next start.
  if (text.size() > files::kMaxReadBytes) {
    return failed(target, WriteStage::WriteTemp, tmp, writing, 0,
                  "it would be larger than " + std::to_string(files::kMaxReadBytes >> 20) + " MiB");
  }
  files::Fd fd = files::create_fresh(tmp);
  if (fd.get() < 0) {
    const int error = errno;
    // Only something that keeps making entries at the name gets this far.
    return failed(target, WriteStage::WriteTemp, tmp, writing, error,
                  error == EEXIST ? "something else keeps taking its name" : std::string());
  }
  bool ok = write_fully(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
  int saved = errno;
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // A failed save leaves nothing of its own behind.
  if (!ok) {
    ::unlink(tmp.c_str());
    return failed(target, WriteStage::WriteTemp, tmp, writing, saved);
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    return failed(target, WriteStage::Rename, target,
                  "could not rename " + tmp.string() + " over it", saved);
  }
  sync_folder(folder);
  return std::nullopt;
}

}  // namespace vx::datafile
