// The one record of application state, built by the setup hook and handed to
// every command that needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "audio/mic_test.h"
#include "beep/beep.h"
#include "model/download.h"
#include "session/live.h"
#include "settings/shared.h"
#include "shell/shell.h"
#include "stats/store.h"
#include "words/words.h"

namespace vx::app {

// Each shared member is co-owned by the threads that work with it (the pump,
// the transcription thread, the microphone callbacks, the download thread).
// Commands never hold two of their locks at once.
struct AppState {
  std::filesystem::path data_folder;
  std::shared_ptr<settings::SharedSettings> settings;
  std::shared_ptr<stats::GuardedStore> store;
  std::shared_ptr<words::WordListState> word_lists;
  beep::BeepHandle beep;
  // Settings.inputGain x 100, read by every microphone block.
  std::shared_ptr<std::atomic<std::uint32_t>> input_gain;
  // The model download's counters, flag and error slot.
  std::shared_ptr<model::DownloadState> download;
  std::shared_ptr<session::SessionSlot> session;
  std::shared_ptr<audio::MicTestSlot> mic_test;
};

// inputGain x 100 with the fraction dropped; 100 when the gain is not finite.
std::uint32_t input_gain_value(float gain);

// What the session commands use of the state; `app` gives the page's events.
session::SessionEnv session_env(const AppState& state, const shell::App& app);

}  // namespace vx::app
