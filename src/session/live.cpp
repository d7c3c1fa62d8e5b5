#include "session/live.h"

namespace vx::session {

void LiveSession::stop() {
  // No more audio reaches the transcription thread once the capture is gone;
  // the pump ends when the transcription thread lets go of its sender.
  if (mic) {
    audio::stop_mic_capture(std::move(*mic));
    mic.reset();
  }
  if (transcriber_stop) transcriber_stop->store(true);
  if (transcriber.joinable()) transcriber.join();
  if (pump.joinable()) pump.join();
}

}  // namespace vx::session
