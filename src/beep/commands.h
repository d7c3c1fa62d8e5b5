// The bodies of the sound commands. They take the pieces of application state
// they use; the dispatcher reads the arguments and shapes the answers.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "beep/beep.h"
#include "settings/settings.h"

namespace vx::beep {

// Plays `sound` once at the user's volume (at least 0.15, so that the test is
// heard even with the volume at 0) and beep length. `current` is a copy of the
// settings in force. The command answers null at once; nothing comes back.
void test_sound(const BeepHandle& beep, const settings::Settings& current, settings::Sound sound);

// Applies a change to the settings in force under their write lock and
// returns a copy of the changed record.
using SettingsUpdate =
    std::function<settings::Settings(const std::function<void(settings::Settings&)>& change)>;

// Loads the file at `path` as the custom sound; on success makes it the beep
// sound in the settings and writes settings.json into `data_folder`. Answers
// the file's display name, or the one message for the user.
std::variant<std::string, BeepError> set_custom_sound(const BeepHandle& beep,
                                                      const std::string& path,
                                                      const SettingsUpdate& update_settings,
                                                      const std::filesystem::path& data_folder);

}  // namespace vx::beep
