#include "app/state.h"

#include <cmath>

namespace vx::app {

std::uint32_t input_gain_value(float gain) {
  if (!std::isfinite(gain)) return 100;
  // Multiplied as a float, as the gain is stored, so 1.15 gives 115.
  float scaled = gain * 100.0f;
  if (scaled <= 0) return 0;
  if (scaled >= 4294967040.0f) return 4294967040u;
  return static_cast<std::uint32_t>(scaled);
}

AppState load_app_state(const std::filesystem::path& data_folder) {
  AppState state;
  state.data_folder = data_folder;

  settings::Settings s = settings::load_settings_file(data_folder);
  settings::clamp_settings(s);

  auto overlay = words::load_overlay_file(data_folder);
  state.word_lists =
      std::make_shared<words::WordListState>(words::build_word_set(std::move(overlay)), s.censor);

  state.input_gain = std::make_shared<std::atomic<std::uint32_t>>(input_gain_value(s.inputGain));
  state.settings = std::make_shared<SharedSettings>();
  state.settings->value = std::move(s);

  state.store = std::make_shared<stats::GuardedStore>();
  state.store->store = stats::load_store(data_folder);

  state.download = std::make_shared<model::DownloadState>();
  return state;
}

}  // namespace vx::app
