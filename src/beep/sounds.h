// The seven built-in beep sounds, synthesised on demand as mono 44,100 Hz float
// buffers and kept for reuse. All arithmetic is single precision so that every
// sample is the same wherever it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "settings/settings.h"

namespace vx::beep {

inline constexpr std::uint32_t kBuiltinRate = 44100;

// The length of a sound at length factor 1, in seconds. "custom" has none (0).
float base_duration(settings::Sound sound);

// The cache key's millisecond count for a duration in seconds.
std::uint32_t duration_ms(float duration_seconds);

// Synthesises `sound` (not "custom") for `duration` seconds.
std::vector<float> synthesize_builtin_sound(settings::Sound sound, float duration);

// Buffers made so far, by sound and whole milliseconds. Owned by one thread.
class SoundCache {
 public:
  // The buffer for `sound` at `factor` (already clamped), made on first use.
  const std::vector<float>& get(settings::Sound sound, float factor);
  std::size_t size() const { return buffers_.size(); }

 private:
  std::map<std::pair<settings::Sound, std::uint32_t>, std::vector<float>> buffers_;
};

// A copy of the cached buffer for a built-in sound at a clamped length factor.
std::vector<float> builtin_samples(SoundCache& cache, settings::Sound sound, float factor);

}  // namespace vx::beep
