// The microphone test of the settings screen: a capture whose audio goes
// nowhere, kept only so that its level can be shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/capture.h"

namespace vx::audio {

// The microphone-test slot of the application state: at most one capture.
struct MicTestSlot {
  std::mutex mutex;
  std::optional<MicCapture> capture;
};

// Starts a test capture unless one runs, and answers the device name whose
// level is now shown, or the capture's error. `input_device` is the setting
// inputDevice (read by the caller), `input_gain` the shared percent gain.
// Whether a session runs (and then its device name is the answer instead) is
// for the caller to check first: this body only looks at the test slot.
std::variant<std::string, MicError> mic_test_start(
    MicTestSlot& slot, const std::optional<std::string>& input_device,
    std::shared_ptr<const std::atomic<std::uint32_t>> input_gain,
    std::shared_ptr<InputBackend> backend = system_input_backend());

// Ends a running test capture; nothing when none runs.
void mic_test_stop(MicTestSlot& slot);

// The level of the test capture in thousandths; 0 when none runs.
std::uint32_t mic_test_level(MicTestSlot& slot);

}  // namespace vx::audio
