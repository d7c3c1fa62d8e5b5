#include "transcribe/speech.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <ggml.h>
#include <whisper.h>

#include "transcribe/kernels.h"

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
// every attempt to load it. The walk reads the file front to back through
// one buffer: the vocabulary's tens of thousands of small fields come out of
// a few large reads, and a tensor's data is skipped by moving the offset of
// the next read, not read.
class ModelScan {
 public:
  explicit ModelScan(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(kBufferBytes) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
      size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ModelScan() {
    if (fd_ >= 0) ::close(fd_);
  }
  ModelScan(const ModelScan&) = delete;
  ModelScan& operator=(const ModelScan&) = delete;

  bool complete() {
    if (fd_ < 0 || size_ == 0) return false;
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
  // Large enough that the header, mel filters and vocabulary of an English
  // model take a handful of reads; small enough that the read after each
  // skipped tensor copies little of the next tensor's data with its header.
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  template <typename T>
  bool read(T& v) {
    if (size_ - offset_ < sizeof v) return false;
    if (offset_ < start_ || offset_ + sizeof v > start_ + filled_) {
      if (!fill()) return false;
      if (filled_ < sizeof v) return false;
    }
    std::memcpy(&v, buffer_.data() + (offset_ - start_), sizeof v);
    offset_ += sizeof v;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (size_ - offset_ < n) return false;
    offset_ += n;
    return true;
  }
  // Refills the buffer from the current offset. A file that has become
  // shorter than its size said is as incomplete as a cut-short one.
  bool fill() {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - offset_));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd_, buffer_.data() + got, want - got, static_cast<off_t>(offset_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    start_ = offset_;
    filled_ = got;
    return true;
  }

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t start_ = 0;   // file offset of buffer_[0]
  std::uint64_t filled_ = 0;  // valid bytes in buffer_
};

}  // namespace

void silence_speech_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

bool model_layout_complete(const std::filesystem::path& model_path) {
  return ModelScan(model_path).complete();
}

ContextPtr new_speech_context(const std::filesystem::path& model_path) {
  silence_speech_logging();
  // Without ggml's CPU backend whisper has nothing to compute on.
  if (load_cpu_kernels().variant.empty()) return nullptr;
  if (!model_layout_complete(model_path)) return nullptr;
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  return ContextPtr(whisper_init_from_file_with_params_no_state(model_path.c_str(), params));
}

SharedSpeechContext share_speech_context(ContextPtr context) {
  return SharedSpeechContext(std::move(context));
}

}  // namespace vx::transcribe
