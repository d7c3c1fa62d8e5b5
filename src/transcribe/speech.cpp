#include "transcribe/speech.h"

#include <mutex>

#include <ggml.h>
#include <whisper.h>

namespace vx::transcribe {

void ContextDeleter::operator()(whisper_context* ctx) const noexcept {
  whisper_free(ctx);
}

namespace {
void discard_log(ggml_log_level, const char*, void*) {}
}  // namespace

void silence_speech_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

ContextPtr new_speech_context(const std::filesystem::path& model_path) {
  silence_speech_logging();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  return ContextPtr(whisper_init_from_file_with_params_no_state(model_path.c_str(), params));
}

SharedSpeechContext share_speech_context(ContextPtr context) {
  return SharedSpeechContext(std::move(context));
}

}  // namespace vx::transcribe
