// The PulseAudio backend of the beep output. The default output device is the
// server's default sink (its name from the server info); when it cannot be
// played on, each sink in the server's order is tried. Each sound is a
// playback stream of float32 mono at the sound's own rate, which the server
// converts and mixes with whatever else plays on the sink.
#pragma once

#include <functional>
#include <memory>

#include "beep/output.h"

namespace vx::beep {

struct PulseOptions {
  // Called on libpulse's own thread when a sound's stream starts playing.
  std::function<void()> on_playback_started;
};

std::unique_ptr<AudioSystem> make_pulse_audio_system(PulseOptions options = {});

}  // namespace vx::beep
