#include "json/datafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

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

fs::path damaged_path(const fs::path& path) {
  fs::path aside = path;
  aside += ".damaged";
  return aside;
}

// Keeps the regular file at `path` as "<name>.damaged": a copy, or for a file
// beyond the read cap (which no copy should take the time and space of) the
// file itself moved aside. Nothing on success or when there is nothing to
// keep, else the operating system's reason.
std::optional<std::string> set_aside(const fs::path& path, bool may_move) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > files::kMaxReadBytes) {
    if (!may_move) return "it is larger than " + std::to_string(files::kMaxReadBytes) + " bytes";
    fs::rename(path, damaged_path(path), ec);
  } else {
    fs::copy_file(path, damaged_path(path), fs::copy_options::overwrite_existing, ec);
  }
  if (ec) return ec.message();
  return std::nullopt;
}

// Nothing when `target` may be replaced now, else why not.
std::optional<std::string> refusal_for(const fs::path& target) {
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  auto it = p.files.find(target);
  if (it == p.files.end()) return std::nullopt;
  // The user may have made the file readable, or removed it, meanwhile.
  if (auto why = set_aside(target, /*may_move=*/true)) return why;
  p.files.erase(it);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_all(const fs::path& path) {
  auto read = files::read_regular(path);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  return std::nullopt;
}

void keep_damaged_copy(const fs::path& path) {
  // The file stays in place at start-up; a huge one is moved aside at the save.
  if (!set_aside(path, /*may_move=*/false)) return;
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  p.files.insert(path);
}

fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

namespace {

bool write_fully(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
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

// Flushes the folder entry so that the rename itself survives a power cut.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::optional<WriteError> write_atomically(const fs::path& folder, const std::string& file_name,
                                           const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return WriteError{WriteStage::CreateFolder, folder, ec.message()};

  const fs::path target = folder / file_name;
  if (auto why = refusal_for(target)) {
    std::fprintf(stderr,
                 "[data] %s was not replaced: it could not be read and no copy of it could be "
                 "kept (%s)\n",
                 target.c_str(), why->c_str());
    return WriteError{WriteStage::Rename, target, *why};
  }
  const fs::path tmp = temp_path_for(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return WriteError{WriteStage::WriteTemp, tmp, std::strerror(errno)};
  bool ok = write_fully(fd, text) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return WriteError{WriteStage::WriteTemp, tmp, std::strerror(saved)};

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return WriteError{WriteStage::Rename, target, std::strerror(errno)};
  }
  sync_folder(folder);
  return std::nullopt;
}

}  // namespace vx::datafile
