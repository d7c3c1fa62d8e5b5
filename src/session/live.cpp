#include "session/live.h"

#include <chrono>

#include "channel/linger.h"

namespace vx::session {

namespace {
// After this, from the start of the stop, the pump may finish its save of
// stats.json and its last event without being waited for.
constexpr auto kPumpBound = std::chrono::milliseconds(180);
}  // namespace

void LiveSession::stop() {
  // The transcription thread's stop bound runs while the microphone stops:
  // audio it has not decoded yet is dropped either way. The pump ends when
  // the transcription thread's outlet shuts.
  const auto asked = std::chrono::steady_clock::now();
  transcriber.request_stop();
  if (mic) {
    audio::stop_mic_capture(std::move(*mic));
    mic.reset();
  }
  transcriber.stop();
  if (!pump.joinable()) return;
  if (pump_filed.valid()) pump_filed.wait();
  if (!pump_done.valid() || pump_done.wait_until(asked + kPumpBound) == std::future_status::ready) {
    pump.join();
  } else {
    pump.detach();
    channel::finish_before_exit(pump_done);
  }
}

}  // namespace vx::session
