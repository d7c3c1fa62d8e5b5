// The one record of application state, built by the setup hook and handed to
// every command that needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "beep/beep.h"
#include "model/download.h"
#include "settings/settings.h"
#include "stats/store.h"
#include "words/words.h"

namespace vx::app {

// The settings in force; replaced whole under the write lock.
struct SharedSettings {
  mutable std::shared_mutex mutex;
  settings::Settings value;

  settings::Settings snapshot() const {
    std::shared_lock lock(mutex);
    return value;
  }
  void replace(settings::Settings s) {
    std::unique_lock lock(mutex);
    value = std::move(s);
  }
};

struct AppState {
  std::filesystem::path data_folder;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<stats::GuardedStore> store;
  std::shared_ptr<words::WordListState> word_lists;
  beep::BeepHandle beep;
  // Settings.inputGain x 100, read by every microphone block.
  std::shared_ptr<std::atomic<std::uint32_t>> input_gain;
  // The model download's counters, flag and error slot.
  std::shared_ptr<model::DownloadState> download;
};

// inputGain x 100 with the fraction dropped; 100 when the gain is not finite.
std::uint32_t input_gain_value(float gain);

// Builds the state from the files of an existing data folder: settings (with
// their clamps), word lists and statistics, each falling back to its defaults.
// The beep handle is left empty.
AppState load_app_state(const std::filesystem::path& data_folder);

}  // namespace vx::app
