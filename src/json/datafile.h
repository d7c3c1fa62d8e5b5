// File handling shared by settings.json, wordlist.json and stats.json: read the
// whole file, keep a damaged file aside before it can be overwritten, and write
// through a temporary file that is flushed and renamed over the target.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "files/files.h"
#include "json/json.h"

namespace vx::datafile {

// The file's bytes, or nothing when it is missing or cannot be read. Only a
// regular file of at most files::kMaxReadBytes is read; anything else (a
// folder, a FIFO, a device) counts as unreadable, at once.
std::optional<std::string> read_all(const std::filesystem::path& path);

// Keeps a regular file that could not be read or understood (for `why`)
// aside, so the next save cannot destroy the only copy of the user's data: a
// copy "<name>.damaged", or "<name>.damaged.2", ".3" and on, numbered after the
// highest name of the series in the folder (none is ever replaced). No copy is
// made when the newest one already holds the same bytes, so a file that stays
// damaged is kept once, not at every start. Says so on standard error;
// start-up goes on either way. A file that cannot be copied is not replaced
// by saves (see write_atomically); one larger than files::kMaxReadBytes is not
// copied but moved aside by the save that replaces it. Anything but a regular
// file holds nothing to keep.
void keep_damaged_copy(const std::filesystem::path& path, const std::string& why);

// Reads and parses a data file. A missing file gives the default value; one
// that exists but cannot be read or parsed is first kept aside as
// "<name>.damaged", then also gives the default.
template <typename T, typename Parse>
T load_or_default(const std::filesystem::path& path, Parse&& parse) {
  auto read = files::read_regular(path);
  if (auto* error = std::get_if<files::ReadError>(&read)) {
    if (!error->missing) keep_damaged_copy(path, error->reason);
    return T{};
  }
  try {
    return parse(std::get<std::string>(read));
  } catch (const std::exception& e) {
    // A reader's error, or memory running out on a huge file: damaged all the same.
    keep_damaged_copy(path, e.what());
    return T{};
  }
}

enum class WriteStage { CreateFolder, WriteTemp, Rename };

struct WriteError {
  WriteStage stage;
  std::filesystem::path path;  // the folder, the temporary file or the target
  std::string system_message;  // the operating system's text
  std::string reason;          // why, in plain words: "the disk is full"
};

// The temporary file beside `target`: its extension replaced by "json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates `folder` with missing parents (0777 before the umask), writes `text`
// to the temporary file, flushes it to disk and renames it over
// folder/file_name. Returns the failing stage, or nothing on success; a failed
// save leaves no temporary file and says on standard error what failed and
// why. The temporary name is the program's own: whatever stands there but a
// folder (a link, a FIFO, a file) is removed, never opened or followed, and
// the file is made new; a folder there fails the write stage ("a folder
// stands in the way"). A text larger than files::kMaxReadBytes is not
// written (it could not be read back): the write stage fails.
// A target that was damaged at load and could not be kept aside then is kept
// aside first; while that fails the target is not replaced: the save fails at
// the rename stage.
std::optional<WriteError> write_atomically(const std::filesystem::path& folder,
                                           const std::string& file_name, const std::string& text);

// Removes the temporary file that a save of `target` left behind when the
// process ended in the middle of it. The name is the program's own, so
// whatever else stands there but a folder (a link, a FIFO) goes too, without
// being followed; a folder is left for the save to report. Meant for
// start-up, before anything saves.
void remove_stale_temp(const std::filesystem::path& target);

}  // namespace vx::datafile
