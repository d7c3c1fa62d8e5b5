/*
 * Runs two sound commands against the beep thread's request channel: a one-off test play, and the
 * custom sound change, which loads the file before touching the settings.
 */
#include "beep/commands.h"

#include <algorithm>

namespace vx::beep {

void test_sound(const BeepHandle& beep, const settings::Settings& current, settings::Sound sound) {
  // Without a request channel nothing is played.
  if (!beep.requests()) return;
  // A failed send means the thread is gone; the test learns nothing either way.
  static_cast<void>(
      beep.requests()->send(PlaySound{sound, std::max(current.volume, 0.15f), current.beepLength}));
}

std::variant<std::string, BeepError> set_custom_sound(const BeepHandle& beep,
                                                      const std::string& path,
                                                      const SettingsUpdate& update_settings,
                                                      const std::filesystem::path& data_folder) {
  auto loaded = load_custom_sound(beep.requests(), path);
  // Returning here leaves the settings untouched when the file fails to load.
  if (auto* error = std::get_if<BeepError>(&loaded)) return std::move(*error);

  const settings::Settings updated = update_settings([&](settings::Settings& s) {
    s.customSound = std::filesystem::path(path);
    s.sound = settings::Sound::Custom;
  });
  // The settings are already changed in memory here; a failed save answers its message, not the
  // name.
  if (auto failure = settings::save_settings_file(data_folder, updated)) {
    return BeepError{std::move(*failure)};
  }
  return std::get<std::string>(std::move(loaded));
}

}  // namespace vx::beep
