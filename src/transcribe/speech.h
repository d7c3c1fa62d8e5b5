// Loading a whisper speech model into a context that frees itself.
#pragma once

#include <filesystem>
#include <memory>

struct whisper_context;

namespace vx::transcribe {

struct ContextDeleter {
  void operator()(whisper_context* ctx) const noexcept;
};
using ContextPtr = std::unique_ptr<whisper_context, ContextDeleter>;

// Silences whisper's and ggml's own logging; safe to call more than once.
void silence_speech_logging();

// Loads the model file with GPU use and flash attention off. Returns null
// when the file is missing or is not a model whisper can load.
ContextPtr load_speech_context(const std::filesystem::path& model_path);

}  // namespace vx::transcribe
