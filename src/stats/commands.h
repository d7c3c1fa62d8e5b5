// Bodies of the commands that change the filed history. Each takes the store
// with its mutex and the data folder, and answers null (nothing here) or the
// one message the user is shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stats/store.h"

namespace vx::stats {

// The failure message, or nothing when the command's answer is null.
using CommandError = std::optional<std::string>;

// Gives the first session with this id the name, trimmed of white space.
CommandError rename_session(GuardedStore& store, const std::filesystem::path& data_folder,
                            std::string_view id, std::string_view name);
// Removes every session with this id and saves, also when none matched.
CommandError delete_session(GuardedStore& store, const std::filesystem::path& data_folder,
                            std::string_view id);
// Removes all sessions; the version stays.
CommandError clear_all_stats(GuardedStore& store, const std::filesystem::path& data_folder);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace vx::stats
