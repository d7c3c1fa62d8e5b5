#include "app/setup.h"

#include <memory>
#include <system_error>
#include <variant>

#include "app/state.h"
#include "beep/pulse_output.h"
#include "json/datafile.h"
#include "settings/settings.h"
#include "stats/store.h"
#include "words/words.h"

namespace vx::app {

namespace {

// Starts the beep thread; the text of the failure otherwise.
std::variant<beep::BeepHandle, std::string> start_beep(const AudioFactory& make_audio) {
  try {
    auto started = beep::start_beep_thread(make_audio());
    if (auto* handle = std::get_if<beep::BeepHandle>(&started)) return std::move(*handle);
    return std::get<beep::BeepError>(started).message;
  } catch (const std::system_error&) {
    return std::string("Could not start the audio thread");
  }
}

}  // namespace

std::optional<std::string> setup_app(shell::App& app) {
  return setup_app_with(app, system_home_lookup(), [] { return beep::make_pulse_audio_system(); });
}

std::optional<std::string> setup_app_with(shell::App& app, const HomeLookup& lookup,
                                          const AudioFactory& make_audio) {
  auto resolved = resolve_data_folder(lookup, app.config().identifier);
  if (auto* message = std::get_if<std::string>(&resolved)) return *message;
  const auto& folder = std::get<std::filesystem::path>(resolved);
  if (auto error = create_data_folder(folder)) return error;

  // A save cut off by the end of the last run left its temporary file; no
  // save of this run has started yet.
  for (const auto name :
       {settings::kSettingsFileName, words::kWordListFileName, stats::kStatsFileName}) {
    datafile::remove_stale_temp(folder / name);
  }

  // Every file falls back to its defaults silently; none is written here.
  settings::Settings current = settings::load_settings_file(folder);
  settings::clamp_settings(current);

  auto word_lists = std::make_shared<words::WordListState>(
      words::build_word_set(words::load_overlay_file(folder)), current.censor);

  // Without an audio output the application does not run.
  auto beep = start_beep(make_audio);
  if (auto* text = std::get_if<std::string>(&beep)) {
    beep::print_beep_line(*text);
    return "Vexmoor needs an audio output device to beep. " + *text;
  }

  auto state = std::make_shared<AppState>();
  state->data_folder = folder;
  state->beep = std::get<beep::BeepHandle>(std::move(beep));

  // A custom sound that cannot be read is reported; the setting keeps it.
  if (current.sound == settings::Sound::Custom && current.customSound) {
    auto loaded = beep::load_custom_sound(state->beep.requests(), current.customSound->string());
    if (auto* error = std::get_if<beep::BeepError>(&loaded)) {
      beep::print_beep_line("custom sound unavailable: " + error->message);
    }
  }

  state->input_gain =
      std::make_shared<std::atomic<std::uint32_t>>(input_gain_value(current.inputGain));
  state->settings = std::make_shared<settings::SharedSettings>();
  state->settings->value = std::move(current);
  state->word_lists = std::move(word_lists);

  state->store = std::make_shared<stats::GuardedStore>();
  state->store->store = stats::load_store(folder);

  state->download = std::make_shared<model::DownloadState>();
  state->session = std::make_shared<session::SessionSlot>();
  state->mic_test = std::make_shared<audio::MicTestSlot>();

  app.manage(std::move(state));
  return std::nullopt;
}

}  // namespace vx::app
