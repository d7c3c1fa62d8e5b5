#include "session/live.h"

namespace vx::session {

void LiveSession::stop() {
  // The transcription thread's stop bound runs while the microphone stops:
  // audio it has not decoded yet is dropped either way. The pump ends when
  // the transcription thread's outlet shuts.
  transcriber.request_stop();
  if (mic) {
    audio::stop_mic_capture(std::move(*mic));
    mic.reset();
  }
  transcriber.stop();
  if (pump.joinable()) pump.join();
}

}  // namespace vx::session
