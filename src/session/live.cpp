#include "session/live.h"

#include <algorithm>
#include <chrono>

#include "channel/linger.h"

namespace vx::session {

namespace {
// From the start of the stop, how long it waits for the pump to file the
// session (a few milliseconds, however long the history), and after that how
// long for its save of stats.json and its last event: a short history is
// saved within it, a long one goes on after the answer.
constexpr auto kPumpBound = std::chrono::milliseconds(150);
constexpr auto kSaveGrace = std::chrono::milliseconds(50);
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
  if (pump_filed.valid()) pump_filed.wait_until(asked + kPumpBound);
  const auto saved_by = std::min(asked + kPumpBound, std::chrono::steady_clock::now() + kSaveGrace);
  if (!pump_done.valid() || pump_done.wait_until(saved_by) == std::future_status::ready) {
    pump.join();
  } else {
    pump.detach();
    channel::finish_before_exit(pump_done, "the end of a session: filing it and saving stats.json");
  }
}

}  // namespace vx::session
