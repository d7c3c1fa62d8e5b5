#include "transcribe/speech.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include <ggml.h>
#include <whisper.h>

namespace vx::transcribe {

void ContextDeleter::operator()(whisper_context* ctx) const noexcept {
  whisper_free(ctx);
}

namespace {

void discard_log(ggml_log_level, const char*, void*) {}

// Walks the layout whisper's loader reads (header, mel filters, vocabulary,
// then every tensor's header and data) without loading anything. whisper.cpp
// does not give back the tensor memory it has allocated when a model turns
// out to be cut short, so a truncated download would cost its whole size at
// every attempt to load it.
class ModelScan {
 public:
  explicit ModelScan(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) in_.close();
  }

  bool complete() {
    if (!in_) return false;
    std::uint32_t magic = 0;
    if (!read(magic) || magic != GGML_FILE_MAGIC) return false;
    std::int32_t hp[11];
    for (auto& v : hp)
      if (!read(v)) return false;
    const std::int64_t n_audio_layer = hp[4], n_text_layer = hp[8];
    if (n_audio_layer < 0 || n_text_layer < 0) return false;

    std::int32_t n_mel = 0, n_fft = 0;
    if (!read(n_mel) || !read(n_fft) || n_mel < 0 || n_fft < 0) return false;
    if (!skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * sizeof(float))) return false;

    std::int32_t n_vocab = 0;
    if (!read(n_vocab) || n_vocab < 0) return false;
    for (std::int32_t i = 0; i < n_vocab; ++i) {
      std::uint32_t len = 0;
      if (!read(len) || !skip(len)) return false;
    }

    std::int64_t tensors = 0;
    // Fewer bytes than a tensor header at the end are ignored by the loader.
    while (size_ - offset_ >= 3 * sizeof(std::int32_t)) {
      std::int32_t n_dims = 0, name_len = 0, type = 0;
      if (!read(n_dims) || !read(name_len) || !read(type)) return false;
      if (n_dims < 1 || n_dims > 4 || name_len < 1 || type < 0 || type >= GGML_TYPE_COUNT)
        return false;
      std::uint64_t elements = 1;
      for (std::int32_t d = 0; d < n_dims; ++d) {
        std::int32_t ne = 0;
        if (!read(ne) || ne < 1) return false;
        elements *= std::uint64_t(ne);
        if (elements > size_) return false;  // cannot fit, whatever the type
      }
      const auto block = ggml_blck_size(static_cast<ggml_type>(type));
      const auto type_size = ggml_type_size(static_cast<ggml_type>(type));
      if (block <= 0 || type_size == 0) return false;
      if (!skip(std::uint64_t(name_len)) ||
          !skip(elements / std::uint64_t(block) * std::uint64_t(type_size)))
        return false;
      ++tensors;
    }
    // Encoder: 7 + 15 per layer; decoder: 4 + 24 per layer.
    return tensors == 11 + 15 * n_audio_layer + 24 * n_text_layer;
  }

 private:
  template <typename T>
  bool read(T& v) {
    if (size_ - offset_ < sizeof v) return false;
    in_.read(reinterpret_cast<char*>(&v), sizeof v);
    offset_ += sizeof v;
    return static_cast<bool>(in_);
  }
  bool skip(std::uint64_t n) {
    if (size_ - offset_ < n) return false;
    offset_ += n;
    in_.seekg(static_cast<std::streamoff>(offset_));
    return static_cast<bool>(in_);
  }

  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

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
  if (!ModelScan(model_path).complete()) return nullptr;
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  return ContextPtr(whisper_init_from_file_with_params_no_state(model_path.c_str(), params));
}

SharedSpeechContext share_speech_context(ContextPtr context) {
  return SharedSpeechContext(std::move(context));
}

}  // namespace vx::transcribe
