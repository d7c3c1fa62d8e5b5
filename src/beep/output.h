// What the beep thread needs of the platform's audio output. Each backend (the
// PulseAudio one, and a fake for tests) lives in a file of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vx::beep {

// One playing sound on an open output. The output mixes any number of them.
class PlaybackSink {
 public:
  virtual ~PlaybackSink() = default;
  // Linear gain, 0 to 1.
  virtual void set_volume(float gain) = 0;
  // Mono samples at the rate the sink was created for; the output converts
  // rate and channels to the device's own.
  virtual void append(std::vector<float> samples) = 0;
  // Lets the sink play what it holds to the end on its own, then go away.
  // Destroying a sink that was not detached stops it.
  virtual void detach() = 0;
};

// An open audio output device.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // A new playback sink for mono samples at `sample_rate`; nullptr when none
  // can be made (for instance when the device has gone away).
  virtual std::unique_ptr<PlaybackSink> create_sink(std::uint32_t sample_rate) = 0;
  // The device this output plays on, for diagnostics.
  virtual std::string device() const = 0;
};

// The platform's audio system.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Opens the default output device or, when that fails, each other output
  // device in turn until one opens; nullptr when none does.
  virtual std::unique_ptr<AudioOutput> open_output() = 0;
  // The name of the current default output device; nothing when it cannot be read.
  virtual std::optional<std::string> default_output_device_name() = 0;
};

}  // namespace vx::beep
