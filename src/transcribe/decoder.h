// The speech model as the transcription loop sees it: samples in, segment
// texts out. The loop's decisions are tested against a scripted decoder; the
// real one runs whisper.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <whisper.h>

#include "transcribe/deadline.h"
#include "transcribe/speech.h"

namespace vx::transcribe {

class Decoder {
 public:
  virtual ~Decoder() = default;

  // Runs the model over 16 kHz mono samples. Returns the raw text of every
  // segment (segments without text are left out), or nothing when the model
  // failed or gave up because `stop` passed its deadline (the caller tells the
  // two apart by asking `stop`). audio_ctx 0 means the model's full audio
  // context.
  virtual std::optional<std::vector<std::string>> decode(std::span<const float> samples,
                                                         std::int32_t n_threads,
                                                         std::int32_t audio_ctx,
                                                         const StopDeadline& stop) = 0;

  // Readies the decoder for its first decode, whose cost would otherwise fall
  // on the first words of a session; says nothing of what it heard. Nobody
  // waits for what it does, so it ends as soon as a stop is asked for, without
  // the grace a decode gets. Nothing to do by default.
  virtual void prime(std::int32_t /*n_threads*/, const StopDeadline& /*stop*/) {}
};

// The parameters of every decode: greedy sampling with whisper's defaults,
// except for what the transcription loop needs to differ.
whisper_full_params decode_params(std::int32_t n_threads, std::int32_t audio_ctx);

// Decodes with whisper.cpp on one decoding state of a shared context. The
// state is freed before this decoder lets go of the context.
class WhisperDecoder final : public Decoder {
 public:
  // Null when whisper cannot create a decoding state for the context.
  static std::unique_ptr<WhisperDecoder> create(SharedSpeechContext context);

  std::optional<std::vector<std::string>> decode(std::span<const float> samples,
                                                 std::int32_t n_threads, std::int32_t audio_ctx,
                                                 const StopDeadline& stop) override;

  // One throw-away decode of silence at the full audio context: a fresh
  // decoding state's first decode touches its buffers for the first time and
  // costs about twice a repeat, so that cost is taken while nobody waits.
  void prime(std::int32_t n_threads, const StopDeadline& stop) override;

 private:
  struct StateDeleter {
    void operator()(whisper_state* state) const noexcept;
  };
  WhisperDecoder(SharedSpeechContext context, whisper_state* state);

  // whisper_full over `samples`, or over the spectrogram already set on the
  // state when there are none; true when it ran to its end.
  bool run(std::span<const float> samples, std::int32_t n_threads, std::int32_t audio_ctx,
           ggml_abort_callback abort, const StopDeadline& stop);

  SharedSpeechContext context_;  // declared first: outlives the state
  std::unique_ptr<whisper_state, StateDeleter> state_;
};

}  // namespace vx::transcribe
