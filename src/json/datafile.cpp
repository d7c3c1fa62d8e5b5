#include "json/datafile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Where the next damaged copy of `path` goes: "<name>.damaged" for the first,
// then "<name>.damaged.2", ".3" and so on after the highest one there is, so
// that no copy replaces an earlier one and the numbers follow their order.
fs::path next_damaged_path(const fs::path& path) {
  const std::string base = path.filename().string() + ".damaged";
  std::error_code ec;
  std::uint64_t highest = fs::exists(path.parent_path() / base, ec) ? 1 : 0;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= base.size() + 1 || name.compare(0, base.size() + 1, base + ".") != 0) {
      continue;
    }
    const std::string number = name.substr(base.size() + 1);
    if (number.size() > 9 || number[0] == '0' ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    highest = std::max<std::uint64_t>(highest, std::stoull(number));
  }
  if (highest == 0) return path.parent_path() / base;
  return path.parent_path() / (base + "." + std::to_string(highest + 1));
}

// Puts the file aside under the next damaged name without ever replacing one
// (another process may take a name meanwhile): copied, or for a file beyond
// the read cap (which no copy should take the time and space of) moved. The
// name it took goes to `taken` when given.
std::optional<std::string> put_aside(const fs::path& path, bool move, fs::path* taken = nullptr) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path aside = next_damaged_path(path);
    if (taken) *taken = aside;
    std::error_code ec;
    if (move) {
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        return std::nullopt;
      }
      if (errno != EEXIST) return std::strerror(errno);
      continue;
    }
    fs::copy_file(path, aside, fs::copy_options::none, ec);
    if (!ec) return std::nullopt;
    if (ec != std::errc::file_exists) {
      // A half-made copy (the disk full) is no copy; the name was free before.
      std::error_code ignored;
      fs::remove(aside, ignored);
      return ec.message();
    }
  }
  return "no free name for a copy";
}

// Keeps the regular file at `path` aside: moved when it is beyond the read
// cap, else copied. Nothing on success or when there is nothing to keep, else
// the operating system's reason.
std::optional<std::string> set_aside(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  return put_aside(path, /*move=*/!ec && size > files::kMaxReadBytes);
}

// Nothing when `target` may be replaced now, else why not.
std::optional<std::string> refusal_for(const fs::path& target) {
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  auto it = p.files.find(target);
  if (it == p.files.end()) return std::nullopt;
  // The user may have made the file readable, or removed it, meanwhile.
  if (auto why = set_aside(target)) return why;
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
  } else if (fs::path aside; const auto failed = put_aside(path, /*move=*/false, &aside)) {
    kept = "it is not replaced until a copy of it can be kept (" + *failed + ")";
    refuse_saves = true;
  } else {
    kept = "a copy is kept as " + aside.filename().string();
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
  // A file too large to be read back would read as damaged at the next start.
  if (text.size() > files::kMaxReadBytes) {
    return WriteError{WriteStage::WriteTemp, tmp,
                      "it would be larger than " + std::to_string(files::kMaxReadBytes) +
                          " bytes, more than can be read back"};
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return WriteError{WriteStage::WriteTemp, tmp, std::strerror(errno)};
  bool ok = write_fully(fd, text) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // A failed save leaves nothing of its own behind.
  if (!ok) {
    ::unlink(tmp.c_str());
    return WriteError{WriteStage::WriteTemp, tmp, std::strerror(saved)};
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    return WriteError{WriteStage::Rename, target, std::strerror(saved)};
  }
  sync_folder(folder);
  return std::nullopt;
}

}  // namespace vx::datafile
