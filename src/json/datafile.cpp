#include "json/datafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vx::datafile {
namespace fs = std::filesystem;

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void keep_damaged_copy(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  fs::path copy = path;
  copy += ".damaged";
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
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
