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

// A loaded context that several holders can keep alive; whisper_free runs
// when the last one lets go (in a session: the transcription thread).
using SharedSpeechContext = std::shared_ptr<whisper_context>;

// Silences whisper's and ggml's own logging. Only the first call does
// anything, so it is cheap to call before every load.
void silence_speech_logging();

// Whether the file holds the whole layout whisper's loader reads: header, mel
// filters, vocabulary and every tensor a model of its dimensions has, each
// complete. Nothing is loaded; a cut-short download is refused here, before
// whisper allocates the tensors (which it does not give back when the file
// then ends early).
bool model_layout_complete(const std::filesystem::path& model_path);

// Loads the model file with GPU use and flash attention off and the library's
// other context parameters at their defaults. Null when the file is missing
// or is not a model whisper can load.
ContextPtr new_speech_context(const std::filesystem::path& model_path);

// Hands a loaded context over to shared ownership.
SharedSpeechContext share_speech_context(ContextPtr context);

}  // namespace vx::transcribe
