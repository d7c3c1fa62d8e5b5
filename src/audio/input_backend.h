// What the microphone capture needs of an audio system's input side. The
// capture logic talks only to this interface; each audio system has one file
// that implements it (PulseAudio: pulse_backend.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::audio {

enum class SampleFormat : std::uint8_t { F32, I16, U16, I8, I32, I64, U8, U32, U64, F64 };

// "F32", "I16", "U16", "I8", "I32", "I64", "U8", "U32", "U64", "F64".
std::string_view sample_format_name(SampleFormat format);

// Bytes of one sample of the format.
std::size_t sample_format_bytes(SampleFormat format);

struct InputConfig {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One device as the audio system lists it.
struct InputDevice {
  std::string id;                   // the audio system's own key for the device
  std::optional<std::string> name;  // shown to the user; none when it cannot be read
};

// A running (or not yet started) input stream. Dropping it stops the callbacks;
// once the destructor returns no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering blocks; false when the audio system refuses.
  virtual bool start() = 0;
};

// One block of interleaved samples in the stream's format, as raw bytes.
using BlockCallback = std::function<void(std::span<const std::byte>)>;
// The audio system's description of a stream error.
using StreamErrorCallback = std::function<void(std::string_view)>;

class InputBackend {
 public:
  virtual ~InputBackend() = default;

  // Every device in the system's order; none when the list cannot be read.
  virtual std::optional<std::vector<InputDevice>> devices() = 0;
  // The system's default input device; none when there is none.
  virtual std::optional<InputDevice> default_input() = 0;
  // The device's supported input configurations; none when they cannot be read.
  virtual std::optional<std::vector<InputConfig>> supported_inputs(const InputDevice& device) = 0;
  // The configuration a stream on the device should use; none when unreadable.
  virtual std::optional<InputConfig> default_config(const InputDevice& device) = 0;
  // Opens a stream with the system's default block size; nullptr on failure.
  // Callbacks run on the audio system's own thread.
  virtual std::unique_ptr<InputStream> open_input(const InputDevice& device,
                                                  const InputConfig& config, BlockCallback on_block,
                                                  StreamErrorCallback on_error) = 0;

  // True once the audio system left a question unanswered for kAnswerBound:
  // the answers above then mean nothing, and the handle gives up on every
  // further question at once.
  virtual bool stalled() const { return false; }
};

// How long any one question to the audio system may go unanswered before the
// asker gives up, and what the user is told then.
inline constexpr std::chrono::milliseconds kAnswerBound{2000};
inline constexpr std::string_view kNotAnswering = "The sound system isn't answering.";

// True when the device's supported input configurations can be read and there is at least one.
bool device_has_input(InputBackend& backend, const InputDevice& device);

// The audio system of this platform (PulseAudio). Each call gives a fresh
// handle; handles are cheap and connect only while they are asked something.
std::shared_ptr<InputBackend> system_input_backend();

}  // namespace vx::audio
