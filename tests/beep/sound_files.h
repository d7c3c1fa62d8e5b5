// Sound files written by the tests themselves (nothing binary is kept in the
// repository): WAV, MP3 and FLAC through libsndfile, and WAV bytes laid out by
// hand where libsndfile would not write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace vx::beep::testing {

// Writes interleaved float samples in `format` (libsndfile's SF_FORMAT_* bits).
void write_sound(const std::filesystem::path& path, int format, std::uint32_t rate,
                 std::uint32_t channels, const std::vector<float>& interleaved);

// A WAV file of 16-bit samples whose data chunk holds exactly `samples`
// (which need not fill whole frames).
void write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                     const std::vector<std::int16_t>& samples);

void write_text(const std::filesystem::path& path, const std::string& text);

using TempFolder = vx::testing::TempFolder;

}  // namespace vx::beep::testing
