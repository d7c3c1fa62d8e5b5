// The microphone thread "vexmoor-mic": it chooses and opens the input device,
// answers its starter once, then keeps the stream alive until told to stop. The
// stream's callback turns every block into 16 kHz mono chunks (chain.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "audio/chain.h"
#include "audio/input_backend.h"
#include "channel/channel.h"

namespace vx::audio {

inline constexpr std::string_view kUnknownInput = "Unknown input";

// A failure to start a capture: `message` is what the user sees; `cause` is the
// audio system's own detail when it gave one, kept for diagnostics only.
struct MicError {
  std::string message;
  std::string cause;
};

// The handle of one running capture. Move-only; letting go of it (destruction
// or stop_mic_capture) stops the thread and waits for it.
struct MicCapture {
  std::string device;                                 // name of the device actually opened
  std::shared_ptr<std::atomic<bool>> stop;            // set by the holder
  std::shared_ptr<std::atomic<std::uint32_t>> level;  // thousandths, 0..1000
  std::thread thread;                                 // joinable until someone joins it

  MicCapture() = default;
  MicCapture(std::string device_name, std::shared_ptr<std::atomic<bool>> stop_flag,
             std::shared_ptr<std::atomic<std::uint32_t>> shared_level, std::thread handle);
  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&& other) noexcept;
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;
  ~MicCapture();
};

// What the microphone thread answers once: the device name and the level, or an error.
struct MicStarted {
  std::string device;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
};
using StartAnswer = std::variant<MicStarted, MicError>;

// Starts "vexmoor-mic" and blocks until it has answered. `input_gain` is the
// shared percent gain (the setting inputGain x 100), read once per block.
std::variant<MicCapture, MicError> start_mic_thread(
    std::optional<std::string> device_name, channel::Sender<AudioChunk> chunks,
    std::shared_ptr<const std::atomic<std::uint32_t>> input_gain,
    std::shared_ptr<InputBackend> backend = system_input_backend());

// The body of "vexmoor-mic".
void run_mic_thread(std::optional<std::string> device_name, channel::Sender<AudioChunk> chunks,
                    std::shared_ptr<const std::atomic<std::uint32_t>> input_gain,
                    std::shared_ptr<std::atomic<bool>> stop, channel::Sender<StartAnswer> answer,
                    std::shared_ptr<InputBackend> backend);

// Sets the stop flag, joins the thread if it is still joinable and releases the
// shared values. Returns at once for a capture whose thread was already joined.
void stop_mic_capture(MicCapture capture);

// The stream error callback: one "[audio] input stream error: " line on stderr.
void on_input_error(std::string_view description);

// How long the microphone thread sleeps between looks at its stop flag. A
// stop waits for the thread, so this is part of the time every stop takes.
inline constexpr std::chrono::milliseconds kStopPoll{10};

}  // namespace vx::audio
