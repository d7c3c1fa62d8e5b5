/*
 * Turns each built-in sound into samples by evaluating a per-sound formula at every sample's time
 * and progress. Each value is clamped to [-1, 1] and faded in and out with a short raised-cosine
 * ramp. The length is base_duration scaled by the caller's factor. SoundCache keys each buffer by
 * sound and that length truncated to whole milliseconds, and synthesises only on a miss.
 */
#include "beep/sounds.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vx::beep {
namespace {

using settings::Sound;

constexpr float kRate = 44100.0f;
constexpr float kTau = 6.2831855f;  // 2π in single precision
constexpr float kPi = 3.1415927f;
constexpr float kFadeSamples = 352.8f;  // 8 ms

// The fractional part of x scaled to [-1, 1).
float saw(float x) {
  // Example: saw(2.25) is 2 × 0.25 − 1 = −0.5. Only non-negative x reaches it here.
  return 2.0f * (x - std::trunc(x)) - 1.0f;
}

// t is seconds from the start, and p is the fraction of the sound already played, from 0 up to
// just under 1. The caller clamps whatever a case returns outside [-1, 1].
float raw_sample(Sound sound, float t, float p) {
  switch (sound) {
    case Sound::Censor:
      return std::sin(kTau * 1000.0f * t);
    case Sound::DoubleBeep:
      // Two chirps with a gap; the gate's edges are themselves silent.
      if (p < 0.35f || (0.55f < p && p < 0.9f)) return std::sin(kTau * 1320.0f * t);
      return 0.0f;
    case Sound::AirHorn: {
      const float f = 380.0f - 90.0f * p;
      // The partial amplitudes 0.6, 1 and 0.8 add up to 2.4, so dividing by it keeps the sum
      // within [-1, 1]. The pitch slides from 380 Hz down to about 290 Hz.
      return (0.6f * saw(0.5f * f * t) + saw(f * t) + 0.8f * saw(1.5f * f * t)) / 2.4f;
    }
    case Sound::Bell:
      return std::sin(kTau * 660.0f * t) * std::exp(-3.0f * t) +
             0.5f * std::sin(kTau * 1821.6f * t) * std::exp(-5.5f * t) +
             0.25f * std::sin(kTau * 3564.0f * t) * std::exp(-8.0f * t);
    case Sound::Boing: {
      // The pitch falls from 710 Hz at p = 0 towards 90 Hz. At p = 0.5 it is about 90 + 620 × 0.2
      // ≈ 215 Hz.
      const float f = 90.0f + 620.0f * std::exp(-3.2f * p);
      const float vibrato = 1.0f + 0.25f * std::sin(kTau * 11.0f * t);
      return std::sin(t * vibrato * kTau * f);
    }
    case Sound::Buzzer: {
      const float hz = p < 0.5f ? 240.0f : 175.0f;
      return std::sin(kTau * hz * t) >= 0.0f ? 0.85f : -0.85f;
    }
    case Sound::Tick:
      return std::sin(kTau * 2200.0f * t) * std::exp(-60.0f * t);
    case Sound::Custom:
      break;
  }
  // Only Custom gets here, so asking to synthesise it throws instead of producing samples.
  throw std::invalid_argument("the custom sound has no recipe");
}

}  // namespace

float base_duration(Sound sound) {
  switch (sound) {
    case Sound::Censor:
      return 0.55f;
    case Sound::DoubleBeep:
      return 0.26f;
    case Sound::AirHorn:
      return 0.7f;
    case Sound::Bell:
      return 1.3f;
    case Sound::Boing:
      return 0.45f;
    case Sound::Buzzer:
      return 0.38f;
    case Sound::Tick:
      return 0.05f;
    case Sound::Custom:
      break;
  }
  return 0.0f;
}

std::uint32_t duration_ms(float duration_seconds) {
  return static_cast<std::uint32_t>(duration_seconds * 1000.0f);
}

std::vector<float> synthesize_builtin_sound(Sound sound, float duration) {
  // There is at least one sample even for a zero duration. For example, 0.26 s of DoubleBeep gives
  // 0.26 × 44100 = 11466 samples.
  const auto n = static_cast<std::size_t>(std::max(duration * kRate, 1.0f));
  const auto count = static_cast<float>(n);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto index = static_cast<float>(i);
    const float t = index / kRate;
    const float p = index / count;
    const float clamped = std::clamp(raw_sample(sound, t, p), -1.0f, 1.0f);
    // m rises from 0 to 1 over the first 352.8 samples and falls back over the last ones, so the
    // fade goes 0 → 1 → 0. At 176.4 samples in, m = 0.5 and the fade is 0.5.
    const float m =
        std::min({index / kFadeSamples, static_cast<float>(n - i) / kFadeSamples, 1.0f});
    const float fade = 0.5f - 0.5f * std::cos(kPi * m);
    out[i] = fade * clamped;
  }
  return out;
}

const std::vector<float>& SoundCache::get(Sound sound, float factor) {
  const float duration = factor * base_duration(sound);
  // Durations that truncate to the same millisecond share one buffer, made at the first duration
  // asked for. For example, 0.3004 s and 0.3007 s both key 300 ms.
  const auto key = std::make_pair(sound, duration_ms(duration));
  auto it = buffers_.find(key);
  if (it == buffers_.end()) {
    it = buffers_.emplace(key, synthesize_builtin_sound(sound, duration)).first;
  }
  return it->second;
}

std::vector<float> builtin_samples(SoundCache& cache, Sound sound, float factor) {
  return cache.get(sound, factor);
}

}  // namespace vx::beep
