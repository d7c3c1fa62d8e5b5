// A running listening session and the pieces of application state that the
// session commands and the pump share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "audio/capture.h"
#include "audio/input_backend.h"
#include "audio/mic_test.h"
#include "beep/beep.h"
#include "channel/channel.h"
#include "settings/settings.h"
#include "settings/shared.h"
#include "shell/events.h"
#include "stats/datetime.h"
#include "stats/store.h"
#include "transcribe/transcriber.h"
#include "words/words.h"

namespace vx::session {

using SharedSettings = settings::SharedSettings;

// The Session being filled: counted by the pump, read and edited by the
// session commands.
struct SessionRecord {
  std::mutex mutex;
  stats::Session session;
};

// The threads, capture, start instant and record of the running session.
// Letting go of one stops it as stop_session would, without an answer.
struct LiveSession {
  std::optional<audio::MicCapture> mic;
  transcribe::Instant started;
  std::shared_ptr<SessionRecord> record;
  transcribe::TranscriberThread transcriber;  // "vexmoor-transcr"
  std::thread pump;                           // "vexmoor-pump"
  // Set by the pump once it has filed the session, just before "vx://stopped".
  std::shared_ptr<const std::atomic<bool>> pump_ended;
  // Ready once the pump has put the session in the store / has ended.
  std::shared_future<void> pump_filed;
  std::shared_future<void> pump_done;

  LiveSession() = default;
  LiveSession(LiveSession&&) noexcept = default;
  LiveSession& operator=(LiveSession&&) = delete;
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  ~LiveSession() { stop(); }

  // Stops the microphone and the transcription thread, then waits a short
  // while for the pump to file the session. Prompt whatever the threads are
  // doing: a decode that does not end within the transcription thread's stop
  // bound is aborted and left to finish in the background, unheard; a pump
  // that has not filed or saved within the pump's bound is left to finish on
  // its own, and the process waits for it before it exits. Does nothing the
  // second time.
  void stop();

  // Whether the store holds what the session adds to it (the pump has filed
  // it, or found it too short to file). Ask it while holding the store mutex.
  bool filed() const {
    return !pump_filed.valid() ||
           pump_filed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // True once the pump has ended by itself (the transcription thread failed)
  // or after stop().
  bool ended() const { return pump_ended && pump_ended->load(); }
};

// The session slot of the application state.
struct SessionSlot {
  std::mutex mutex;
  std::optional<LiveSession> live;
};

// What the session commands and the pump use of the application state. The
// members are shares of the application state's own; the seams at the end
// default to the real audio system and clocks.
struct SessionEnv {
  std::filesystem::path data_folder;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<stats::GuardedStore> store;
  std::shared_ptr<words::WordListState> word_lists;
  // The beep handle's request sender (none when no beep thread runs).
  std::optional<channel::Sender<beep::BeepRequest>> beep;
  // Settings.inputGain x 100, read by every microphone block.
  std::shared_ptr<std::atomic<std::uint32_t>> input_gain;
  std::shared_ptr<shell::EventSink> events;
  std::shared_ptr<SessionSlot> session;
  std::shared_ptr<audio::MicTestSlot> mic_test;

  std::shared_ptr<audio::InputBackend> input_backend = audio::system_input_backend();
  std::shared_ptr<const transcribe::Clock> clock = std::make_shared<transcribe::SteadyClock>();
  transcribe::DecoderMaker make_decoder = transcribe::make_whisper_decoder;
  stats::Clock wall_clock = stats::system_clock();
};

}  // namespace vx::session
