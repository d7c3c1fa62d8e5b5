// Where the application keeps every file it writes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vx::app {

// The process's view of its surroundings, replaceable in tests.
struct HomeLookup {
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The home folder the user database records for the current user.
  std::function<std::optional<std::string>()> user_database_home;
};

HomeLookup system_home_lookup();

// On Linux: $XDG_DATA_HOME when it is set and absolute, else
// $HOME/.local/share (HOME when set and not empty, else the user database),
// joined with the identifier. On macOS: home/Library/Application Support/id.
// Without a home folder the result is the message for the user
// ("No writable app-data folder: ...").
std::variant<std::filesystem::path, std::string> resolve_data_folder(const HomeLookup& lookup,
                                                                     std::string_view identifier);

// The folder the user has when nothing points elsewhere: the one under the
// home folder that the user database records, whatever the environment says.
// Nothing when the user database has no home folder for this user.
std::optional<std::filesystem::path> default_data_folder(const HomeLookup& lookup,
                                                         std::string_view identifier);

// Creates the folder with its missing parents (0777 before the umask); an
// existing folder is fine. On failure the message for the user, naming the
// folder and why: "No writable app-data folder: /the/folder cannot be
// created: permission was refused".
std::optional<std::string> create_data_folder(const std::filesystem::path& folder);

}  // namespace vx::app
