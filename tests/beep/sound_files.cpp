/*
 * Writes test input files: write_sound goes through libsndfile in any format it can encode,
 * write_pcm16_wav assembles a 16-bit PCM WAV byte by byte so the header fields and sample count
 * are exactly what the caller passes, and write_text stores raw content. write_sound throws when
 * opening or writing fails, while the other two report nothing.
 */
#include "sound_files.h"

#include <sndfile.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace vx::beep::testing {

void write_sound(const std::filesystem::path& path, int format, std::uint32_t rate,
                 std::uint32_t channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f)
    throw std::runtime_error(std::string("cannot write ") + path.string() + ": " +
                             sf_strerror(nullptr));
  // Integer division drops a trailing partial frame, and channels must be nonzero here.
  const auto frames = static_cast<sf_count_t>(interleaved.size() / channels);
  const auto written = sf_writef_float(f, interleaved.data(), frames);
  sf_close(f);
  if (written != frames) throw std::runtime_error("short write to " + path.string());
}

namespace {
// Little-endian: the least significant byte comes first, as RIFF requires.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
}  // namespace

void write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                     const std::vector<std::int16_t>& samples) {
  // Two bytes per sample, with no check that the samples fill whole frames, so a file can end
  // partway through a frame.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // The RIFF size counts everything after these 8 bytes: 36 header bytes plus the data, for
  // example 36 + 6 = 42 for three samples.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, channels);
  put_u32(out, rate);
  // The byte rate is rate × channels × 2, for example 44100 × 2 × 2 = 176400.
  put_u32(out, rate * channels * 2u);
  put_u16(out, static_cast<std::uint16_t>(channels * 2u));
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (auto s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  std::ofstream(path, std::ios::binary) << out;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vx::beep::testing
