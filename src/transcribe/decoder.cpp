#include "transcribe/decoder.h"

#include <limits>
#include <vector>

namespace vx::transcribe {

whisper_full_params decode_params(std::int32_t n_threads, std::int32_t audio_ctx) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.strategy = WHISPER_SAMPLING_GREEDY;
  p.greedy.best_of = 1;
  p.n_threads = n_threads;
  p.translate = false;
  p.no_context = true;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.audio_ctx = audio_ctx;
  p.language = "en";
  p.suppress_blank = true;
  // One pass per decode: a fall-back at a higher temperature would multiply
  // the decode time exactly when the audio is hard.
  p.temperature_inc = 0.0f;
  p.no_speech_thold = 0.4f;
  return p;
}

void WhisperDecoder::StateDeleter::operator()(whisper_state* state) const noexcept {
  whisper_free_state(state);
}

WhisperDecoder::WhisperDecoder(SharedSpeechContext context, whisper_state* state)
    : context_(std::move(context)), state_(state) {}

std::unique_ptr<WhisperDecoder> WhisperDecoder::create(SharedSpeechContext context) {
  if (!context) return nullptr;
  whisper_state* state = whisper_init_state(context.get());
  if (!state) return nullptr;
  return std::unique_ptr<WhisperDecoder>(new WhisperDecoder(std::move(context), state));
}

void WhisperDecoder::prime(std::int32_t n_threads, const StopDeadline& stop) {
  if (stop.requested()) return;
  // 1.1 s of silence, the shortest audio the loop decodes; the encoder pads
  // it to its window, so it runs over the whole context as a cold decode does.
  // The spectrogram is set rather than computed from samples: that step
  // cannot be stopped, and silence has a known one, every band at whisper's
  // floor: log10(1e-10), scaled as (x + 4) / 4.
  constexpr int kFrames = 110;  // 10 ms each
  const int n_mel = whisper_model_n_mels(context_.get());
  const std::vector<float> silence(static_cast<std::size_t>(kFrames) * n_mel, -1.5f);
  if (whisper_set_mel_with_state(context_.get(), state_.get(), silence.data(), kFrames, n_mel) != 0)
    return;
  (void)run({}, n_threads, 0, &StopDeadline::abort_on_request_callback, stop);
}

bool WhisperDecoder::run(std::span<const float> samples, std::int32_t n_threads,
                         std::int32_t audio_ctx, ggml_abort_callback abort,
                         const StopDeadline& stop) {
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  whisper_full_params params = decode_params(n_threads, audio_ctx);
  // whisper looks after each step of the model and, with our patch, ggml's
  // processor backend between the chunks of a step's work.
  params.abort_callback = abort;
  params.abort_callback_user_data = const_cast<StopDeadline*>(&stop);
  return whisper_full_with_state(context_.get(), state_.get(), params, samples.data(),
                                 static_cast<int>(samples.size())) == 0;
}

std::optional<std::vector<std::string>> WhisperDecoder::decode(std::span<const float> samples,
                                                               std::int32_t n_threads,
                                                               std::int32_t audio_ctx,
                                                               const StopDeadline& stop) {
  if (!run(samples, n_threads, audio_ctx, &StopDeadline::abort_callback, stop)) return std::nullopt;
  std::vector<std::string> texts;
  const int n = whisper_full_n_segments_from_state(state_.get());
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state_.get(), i);
    if (text) texts.emplace_back(text);
  }
  return texts;
}

}  // namespace vx::transcribe
