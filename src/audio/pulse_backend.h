// The input side of PulseAudio. Devices are the server's sources in its order,
// without the monitors of sinks (a monitor would hear our own beeps); a
// device's name is the source's description. A stream records from the source
// in its own sample spec (float32 and s16 as they are, any other format
// converted to float32 by the server) in blocks of about 20 ms.
#pragma once

#include <memory>

#include "audio/input_backend.h"

namespace vx::audio {

std::shared_ptr<InputBackend> make_pulse_input_backend();

}  // namespace vx::audio
