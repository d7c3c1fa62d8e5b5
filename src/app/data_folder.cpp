/*
 * Works out and creates the folder for the application's files. system_home_lookup wraps the
 * process environment and the user database in a HomeLookup. resolve_data_folder and
 * default_data_folder consult it, the first honouring the environment and the second only the
 * database. create_data_folder then makes the chosen folder and turns any failure into a message
 * for the user.
 */
#include "app/data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "files/files.h"

namespace vx::app {

HomeLookup system_home_lookup() {
  HomeLookup lookup;
  lookup.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  lookup.user_database_home = []() -> std::optional<std::string> {
    // sysconf returns -1 when it has no limit, and 16384 bytes is used then. On ERANGE the buffer
    // doubles (16384, 32768, ...) and stops growing once it reaches 1u << 20 bytes, leaving found
    // null if the entry still does not fit.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    if (!found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
  };
  return lookup;
}

namespace {

// How every message about the data folder begins.
constexpr std::string_view kNoDataFolder = "No writable app-data folder: ";

std::filesystem::path folder_under_home(const std::string& home, std::string_view identifier) {
#ifdef __APPLE__
  return std::filesystem::path(home) / "Library/Application Support" / identifier;
#else
  return std::filesystem::path(home) / ".local/share" / identifier;
#endif
}

}  // namespace

std::variant<std::filesystem::path, std::string> resolve_data_folder(const HomeLookup& lookup,
                                                                     std::string_view identifier) {
  namespace fs = std::filesystem;
#ifndef __APPLE__
  // Only an absolute value counts; a relative XDG_DATA_HOME falls through to the home folder.
  if (auto xdg = lookup.getenv("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / identifier;
  }
#endif
  std::optional<std::string> home = lookup.getenv("HOME");
  // An empty HOME is treated like an unset one.
  if (!home || home->empty()) home = lookup.user_database_home();
  if (!home || home->empty()) {
    return std::string(kNoDataFolder) +
           "no home folder (HOME is not set and the user database has none for this user)";
  }
  return folder_under_home(*home, identifier);
}

std::optional<std::filesystem::path> default_data_folder(const HomeLookup& lookup,
                                                         std::string_view identifier) {
  auto home = lookup.user_database_home();
  if (!home || home->empty()) return std::nullopt;
  return folder_under_home(*home, identifier);
}

std::optional<std::string> create_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories accepts an existing non-folder at the end of the path.
  if (!ec && !std::filesystem::is_directory(folder, ec)) {
    ec.assign(ENOTDIR, std::generic_category());
  }
  // An empty result means the folder now exists as a directory.
  if (!ec) return std::nullopt;
  return std::string(kNoDataFolder) + folder.string() +
         " cannot be created: " + files::plain_reason(ec.value());
}

}  // namespace vx::app
