#include "beep/custom_sound.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "files/files.h"
#include "text/utf8.h"

namespace vx::beep {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

// libsndfile reading through our own position, from bytes in memory or from
// an open file (which libsndfile then never closes or moves).
struct Reader {
  std::span<const unsigned char> bytes;  // used when fd < 0
  int fd = -1;
  sf_count_t position = 0;

  sf_count_t size() const {
    if (fd < 0) return static_cast<sf_count_t>(bytes.size());
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : 0;
  }
  static sf_count_t length(void* self) { return static_cast<Reader*>(self)->size(); }
  static sf_count_t seek(sf_count_t offset, int whence, void* raw) {
    auto* self = static_cast<Reader*>(raw);
    const sf_count_t base = whence == SEEK_CUR   ? self->position
                            : whence == SEEK_END ? self->size()
                                                 : 0;
    self->position = std::max<sf_count_t>(base + offset, 0);
    return self->position;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* raw) {
    auto* self = static_cast<Reader*>(raw);
    if (count <= 0) return 0;
    sf_count_t n = 0;
    if (self->fd >= 0) {
      const ssize_t got = ::pread(self->fd, ptr, static_cast<std::size_t>(count),
                                  static_cast<off_t>(self->position));
      n = got > 0 ? got : 0;
    } else {
      const auto left = static_cast<sf_count_t>(self->bytes.size()) - self->position;
      n = std::clamp<sf_count_t>(count, 0, left);
      if (n > 0) {
        std::memcpy(ptr, self->bytes.data() + self->position, static_cast<std::size_t>(n));
      }
    }
    self->position += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return static_cast<Reader*>(self)->position; }

  SF_VIRTUAL_IO io() const { return {&length, &seek, &read, &write, &tell}; }
};

bool is_wav(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

bool is_mp3(int format) {
  return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
}

std::size_t sample_width(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;  // not a fixed-width sample format
  }
}

std::uint32_t read_u32(const unsigned char* p, bool big_endian) {
  if (big_endian) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         std::uint32_t{p[0]};
}

// A WAV whose data chunk ends inside a frame still holds those last samples;
// libsndfile reads whole frames only, so the samples of the partial frame are
// decoded here as a raw one-channel stream of the file's sample format.
std::vector<float> trailing_partial_frame(int fd, const SF_INFO& info) {
  const std::size_t width = sample_width(info.format);
  if (width == 0 || info.channels < 2 || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64) {
    return {};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 12) return {};
  const off_t file_size = st.st_size;
  std::array<unsigned char, 12> riff{};
  if (::pread(fd, riff.data(), riff.size(), 0) != static_cast<ssize_t>(riff.size())) return {};
  bool big_endian = false;
  if (std::memcmp(riff.data(), "RIFX", 4) == 0) {
    big_endian = true;
  } else if (std::memcmp(riff.data(), "RIFF", 4) != 0) {
    return {};
  }
  // Walk the chunks to the data chunk.
  off_t offset = 12;
  std::optional<std::pair<off_t, std::uint64_t>> data;
  while (offset + 8 <= file_size) {
    std::array<unsigned char, 8> header{};
    if (::pread(fd, header.data(), header.size(), offset) != 8) return {};
    const std::uint32_t size = read_u32(header.data() + 4, big_endian);
    if (std::memcmp(header.data(), "data", 4) == 0) {
      data = {offset + 8, size};
      break;
    }
    offset += 8 + static_cast<off_t>(size) + static_cast<off_t>(size & 1u);
  }
  if (!data) return {};
  const auto available = static_cast<std::uint64_t>(file_size - data->first);
  const std::uint64_t bytes = std::min(data->second, available);
  const std::uint64_t total = bytes / width;
  const auto channels = static_cast<std::uint64_t>(info.channels);
  const auto whole = static_cast<std::uint64_t>(info.frames) * channels;
  if (total <= whole || total - whole >= channels) return {};

  std::vector<unsigned char> tail((total - whole) * width);
  const off_t at = data->first + static_cast<off_t>(whole * width);
  if (::pread(fd, tail.data(), tail.size(), at) != static_cast<ssize_t>(tail.size())) return {};
  Reader reader{tail};
  SF_VIRTUAL_IO io = reader.io();
  SF_INFO raw{};
  raw.samplerate = info.samplerate;
  raw.channels = 1;
  raw.format = SF_FORMAT_RAW | (info.format & SF_FORMAT_SUBMASK) |
               (big_endian ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
  Sndfile file(sf_open_virtual(&io, SFM_READ, &raw, &reader));
  if (!file) return {};
  std::vector<float> out(tail.size() / width);
  const auto got = sf_readf_float(file.get(), out.data(), static_cast<sf_count_t>(out.size()));
  out.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  return out;
}

// Every sample of the file, interleaved, with its channel count and rate.
struct Decoded {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
};

std::variant<Decoded, BeepError> decode(int fd) {
  // libsndfile recognises the format from the content, so one look tells a
  // WAV from an MP3; any other format it knows is refused.
  Reader reader{{}, fd};
  SF_VIRTUAL_IO io = reader.io();
  SF_INFO info{};
  Sndfile file(sf_open_virtual(&io, SFM_READ, &info, &reader));
  if (!file) return BeepError{std::string(kUnreadableFile) + sf_strerror(nullptr)};
  const bool wav = is_wav(info.format);
  if (!wav && !is_mp3(info.format)) {
    SF_FORMAT_INFO format{};
    format.format = info.format & SF_FORMAT_TYPEMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof format);
    return BeepError{std::string(kUnreadableFile) + "it holds " +
                     (format.name ? format.name : "another kind of") + " audio, not WAV or MP3"};
  }
  // libsndfile refuses both itself; a clip without them could not be played.
  if (info.channels <= 0) return BeepError{std::string(kUnreadableFile) + "it has no channels"};
  if (info.samplerate <= 0) return BeepError{std::string(kUnreadableFile) + "its sample rate is 0"};

  Decoded out;
  out.channels = static_cast<std::uint32_t>(info.channels);
  out.rate = static_cast<std::uint32_t>(info.samplerate);
  // The frame count is only a hint (an MP3's is estimated); reserve what it
  // names unless it is absurd.
  if (info.frames > 0 && info.frames < (sf_count_t{1} << 28) / info.channels) {
    out.samples.reserve(static_cast<std::size_t>(info.frames * info.channels));
  }
  constexpr sf_count_t kFrames = 8192;
  std::vector<float> block(static_cast<std::size_t>(kFrames) * out.channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kFrames);
    if (got <= 0) break;
    out.samples.insert(out.samples.end(), block.begin(),
                       block.begin() + static_cast<std::ptrdiff_t>(got * info.channels));
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    return BeepError{std::string(kUnreadableFile) + sf_strerror(file.get())};
  }
  if (wav) {
    auto tail = trailing_partial_frame(fd, info);
    out.samples.insert(out.samples.end(), tail.begin(), tail.end());
  }
  return out;
}

}  // namespace

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  std::vector<float> out;
  if (channels == 0) return out;
  const auto divisor = static_cast<float>(channels);
  out.reserve((interleaved.size() + channels - 1) / channels);
  for (std::size_t start = 0; start < interleaved.size(); start += channels) {
    const std::size_t end = std::min<std::size_t>(start + channels, interleaved.size());
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += interleaved[i];
    out.push_back(sum / divisor);
  }
  return out;
}

std::string display_name(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const auto name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return text::lossy_utf8(path);
  return text::lossy_utf8(name);
}

std::variant<CustomSoundClip, BeepError> decode_custom_sound(const std::string& path) {
  std::variant<Decoded, BeepError> decoded;
  {
    // A NUL inside names no file: open() would see only the part before it.
    if (path.find('\0') != std::string::npos) return BeepError{"Could not open " + path};
    // Only a regular file: a FIFO or a device would block the beep thread,
    // and with it the command waiting for the answer, or never end.
    auto opened = files::open_regular(path);
    auto* fd = std::get_if<files::Fd>(&opened);
    if (!fd) return BeepError{"Could not open " + path};
    decoded = decode(fd->get());
  }  // the file is closed before anyone hears of the outcome
  if (auto* error = std::get_if<BeepError>(&decoded)) return std::move(*error);
  auto& d = std::get<Decoded>(decoded);
  if (d.samples.empty()) return BeepError{"That file contains no audio."};
  return CustomSoundClip{display_name(path), mix_to_mono(d.samples, d.channels), d.rate};
}

}  // namespace vx::beep
