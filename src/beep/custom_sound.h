// The custom beep: one WAV or MP3 file chosen by the user, decoded once into a
// mono clip at the file's own sample rate.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx::beep {

// A failure with the one message the user sees.
struct BeepError {
  std::string message;
  bool operator==(const BeepError&) const = default;
};

// The start of the message for a file that is not a sound we can read; the
// decoder's description of the failure follows it.
inline constexpr std::string_view kUnreadableFile = "That file isn't a sound Vexmoor can read: ";

struct CustomSoundClip {
  std::string name;  // display name of the file
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// Opens and decodes the file at `path` (WAV, else MP3; the extension is not
// looked at) into a clip, or the message for the user.
std::variant<CustomSoundClip, BeepError> decode_custom_sound(const std::string& path);

// Mixes interleaved samples to mono: each group of `channels` samples (the last
// one may be short) summed in order and divided by `channels`.
std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels);

// The file name of `path` as text (invalid UTF-8 replaced by U+FFFD), or the
// whole path when it does not end in an ordinary name.
std::string display_name(std::string_view path);

}  // namespace vx::beep
