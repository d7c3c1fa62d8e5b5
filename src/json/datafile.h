// File handling shared by settings.json, wordlist.json and stats.json: read the
// whole file, keep a damaged file aside before it can be overwritten, and write
// through a temporary file that is flushed and renamed over the target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "json/json.h"

namespace vx::datafile {

// The file's bytes, or nothing when it is missing or cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);

// Copies a file that exists but could not be understood to "<name>.damaged"
// beside it, replacing an older copy, so the next save cannot destroy the only
// copy of the user's data. Failures are ignored: start-up must go on.
void keep_damaged_copy(const std::filesystem::path& path);

// Reads and parses a data file. A missing file gives the default value; one
// that exists but cannot be read or parsed is first kept aside as
// "<name>.damaged", then also gives the default.
template <typename T, typename Parse>
T load_or_default(const std::filesystem::path& path, Parse&& parse) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  auto text = read_all(path);
  if (!text) {
    if (exists) keep_damaged_copy(path);
    return T{};
  }
  try {
    return parse(*text);
  } catch (const json::ReadError&) {
    keep_damaged_copy(path);
    return T{};
  }
}

enum class WriteStage { CreateFolder, WriteTemp, Rename };

struct WriteError {
  WriteStage stage;
  std::filesystem::path path;  // the folder, the temporary file or the target
  std::string system_message;  // the operating system's text
};

// The temporary file beside `target`: its extension replaced by "json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates `folder` with missing parents (0777 before the umask), writes `text`
// to the temporary file, flushes it to disk and renames it over
// folder/file_name. Returns the failing stage, or nothing on success.
std::optional<WriteError> write_atomically(const std::filesystem::path& folder,
                                           const std::string& file_name, const std::string& text);

}  // namespace vx::datafile
