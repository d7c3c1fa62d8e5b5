#include "beep/sounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace vx::beep {
namespace {

using settings::Sound;

struct CountCase {
  Sound sound;
  float factor;
  std::uint32_t ms;
  std::size_t samples;
};

class BuiltinLengths : public ::testing::TestWithParam<CountCase> {};

TEST_P(BuiltinLengths, KeyAndSampleCountFollowTheFactor) {
  const auto& c = GetParam();
  const float duration = c.factor * base_duration(c.sound);
  EXPECT_EQ(duration_ms(duration), c.ms);
  EXPECT_EQ(synthesize_builtin_sound(c.sound, duration).size(), c.samples);
  SoundCache cache;
  EXPECT_EQ(builtin_samples(cache, c.sound, c.factor).size(), c.samples);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinLengths,
    ::testing::Values(
        // Factor 1: the bell is 57,329 samples because 1.3 × 44,100 in single
        // precision lies just below 57,330.
        CountCase{Sound::Censor, 1.0f, 550, 24255}, CountCase{Sound::DoubleBeep, 1.0f, 260, 11466},
        CountCase{Sound::AirHorn, 1.0f, 700, 30870}, CountCase{Sound::Bell, 1.0f, 1300, 57329},
        CountCase{Sound::Boing, 1.0f, 450, 19845}, CountCase{Sound::Buzzer, 1.0f, 380, 16758},
        CountCase{Sound::Tick, 1.0f, 50, 2205},
        // The shortest factor.
        CountCase{Sound::Tick, 0.25f, 12, 551}, CountCase{Sound::Censor, 0.25f, 137, 6063},
        CountCase{Sound::Bell, 0.25f, 325, 14332},
        // The longest factor; the bell at 3.0 is the longest buffer of all.
        CountCase{Sound::Bell, 3.0f, 3899, 171990}, CountCase{Sound::Censor, 3.0f, 1650, 72765},
        CountCase{Sound::Boing, 3.0f, 1349, 59534}, CountCase{Sound::Tick, 3.0f, 150, 6615}));

// A plain single-precision computation of each recipe with its constants
// written out, to hold the synthesis to.
float reference_raw(Sound sound, float t, float p) {
  auto saw = [](float x) { return 2.0f * (x - std::trunc(x)) - 1.0f; };
  switch (sound) {
    case Sound::Censor:
      return std::sin(6283.1855f * t);
    case Sound::DoubleBeep:
      return (p < 0.35f || (0.55f < p && p < 0.9f)) ? std::sin(8293.8047f * t) : 0.0f;
    case Sound::AirHorn: {
      float f = 380.0f - 90.0f * p;
      return (0.6f * saw(0.5f * f * t) + saw(f * t) + 0.8f * saw(1.5f * f * t)) / 2.4f;
    }
    case Sound::Bell:
      return std::sin(4146.9023f * t) * std::exp(-3.0f * t) +
             0.5f * std::sin(11445.450f * t) * std::exp(-5.5f * t) +
             0.25f * std::sin(22393.273f * t) * std::exp(-8.0f * t);
    case Sound::Boing: {
      float f = 90.0f + 620.0f * std::exp(-3.2f * p);
      return std::sin(t * (1.0f + 0.25f * std::sin(69.115044f * t)) * 6.2831855f * f);
    }
    case Sound::Buzzer:
      return std::sin((p < 0.5f ? 1507.9645f : 1099.5575f) * t) >= 0.0f ? 0.85f : -0.85f;
    case Sound::Tick:
      return std::sin(13823.008f * t) * std::exp(-60.0f * t);
    case Sound::Custom:
      break;
  }
  return 0.0f;
}

std::vector<float> reference(Sound sound, float duration) {
  const auto n = static_cast<std::size_t>(std::max(duration * 44100.0f, 1.0f));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 44100.0f;
    const float p = static_cast<float>(i) / static_cast<float>(n);
    const float raw = std::fmin(std::fmax(reference_raw(sound, t, p), -1.0f), 1.0f);
    const float m = std::fmin(
        std::fmin(static_cast<float>(i) / 352.8f, static_cast<float>(n - i) / 352.8f), 1.0f);
    out[i] = (0.5f - 0.5f * std::cos(3.1415927f * m)) * raw;
  }
  return out;
}

class BuiltinSamples : public ::testing::TestWithParam<std::tuple<Sound, float>> {};

TEST_P(BuiltinSamples, MatchAPlainSinglePrecisionComputation) {
  const auto [sound, factor] = GetParam();
  const float duration = factor * base_duration(sound);
  const auto made = synthesize_builtin_sound(sound, duration);
  const auto expected = reference(sound, duration);
  ASSERT_EQ(made.size(), expected.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (made[i] != expected[i] && ++mismatches <= 5) {
      ADD_FAILURE() << "sample " << i << ": " << made[i] << " != " << expected[i];
    }
  }
  EXPECT_EQ(mismatches, 0u);

  // Every buffer starts silent and ends scaled by the first fade step, not 0.
  EXPECT_EQ(made.front(), 0.0f);
  const float last_fade = 0.5f - 0.5f * std::cos(3.1415927f * (1.0f / 352.8f));
  const float t = static_cast<float>(made.size() - 1) / 44100.0f;
  const float p = static_cast<float>(made.size() - 1) / static_cast<float>(made.size());
  const float raw = std::fmin(std::fmax(reference_raw(sound, t, p), -1.0f), 1.0f);
  EXPECT_EQ(made.back(), last_fade * raw);
  for (float s : made) ASSERT_LE(std::fabs(s), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    EverySound, BuiltinSamples,
    ::testing::Combine(::testing::Values(Sound::Censor, Sound::DoubleBeep, Sound::AirHorn,
                                         Sound::Bell, Sound::Boing, Sound::Buzzer, Sound::Tick),
                       ::testing::Values(0.25f, 1.0f, 3.0f)));

TEST(BuiltinSamples, BellIsCutAtFullScaleWhereItsPartialsAddUp) {
  const auto bell = synthesize_builtin_sound(Sound::Bell, 1.3f);
  float loudest = 0.0f;
  for (float s : bell) loudest = std::max(loudest, std::fabs(s));
  EXPECT_EQ(loudest, 1.0f);  // the raw sum exceeds 1 early on and is clamped
}

TEST(BuiltinSamples, ShortTickFadesInAndOutWithoutReachingFullScale) {
  // 551 samples are fewer than two fade lengths: the fades meet in the middle,
  // where the sound is scaled by about 0.88 instead of 1.
  const auto tick = synthesize_builtin_sound(Sound::Tick, 0.25f * 0.05f);
  ASSERT_EQ(tick.size(), 551u);
  const float t = 275.0f / 44100.0f;
  const float raw = std::sin(13823.008f * t) * std::exp(-60.0f * t);
  ASSERT_GT(std::fabs(raw), 0.1f);
  EXPECT_NEAR(tick[275] / raw, 0.88f, 0.01f);
}

TEST(BuiltinSamples, DoubleBeepGateEdgesAreSilent) {
  // 0.2 s gives 8,820 samples, so the positions 0.35, 0.55 and 0.9 fall
  // exactly on samples 3087, 4851 and 7938.
  const auto s = synthesize_builtin_sound(Sound::DoubleBeep, 0.2f);
  ASSERT_EQ(s.size(), 8820u);
  for (std::size_t edge : {3087u, 4851u, 7938u}) {
    EXPECT_EQ(s[edge], 0.0f) << edge;
  }
  EXPECT_NE(s[3086], 0.0f);  // last sample of the first chirp
  EXPECT_EQ(s[4000], 0.0f);  // inside the gap
  EXPECT_NE(s[4852], 0.0f);  // first sample of the second chirp
  EXPECT_NE(s[7937], 0.0f);  // last sample of the second chirp
  EXPECT_EQ(s[8500], 0.0f);  // after it
}

TEST(BuiltinSamples, BuzzerTakesZeroAsPositive) {
  // At t = 0 the sine is exactly 0: the raw value is +0.85 (faded to 0).
  EXPECT_EQ(reference_raw(Sound::Buzzer, 0.0f, 0.0f), 0.85f);
  const auto s = synthesize_builtin_sound(Sound::Buzzer, 0.38f);
  EXPECT_GT(s[400], 0.0f);  // past the fade, still in the first positive half cycle
  EXPECT_NEAR(s[400], 0.85f, 1e-6f);
}

TEST(SoundCache, SharesABufferPerWholeMillisecond) {
  SoundCache cache;
  const auto first = builtin_samples(cache, Sound::Censor, 1.0f);
  ASSERT_EQ(first.size(), 24255u);
  // 1.001 gives 550.55 ms: the same key, so the first buffer with its count.
  const auto same = builtin_samples(cache, Sound::Censor, 1.001f);
  EXPECT_EQ(same, first);
  EXPECT_EQ(cache.size(), 1u);
  // 1.01 gives 555 ms: a second buffer; the first stays.
  const auto longer = builtin_samples(cache, Sound::Censor, 1.01f);
  EXPECT_EQ(longer.size(), synthesize_builtin_sound(Sound::Censor, 1.01f * 0.55f).size());
  EXPECT_NE(longer.size(), first.size());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(builtin_samples(cache, Sound::Censor, 1.0f), first);
  // Another sound at the same factor is another key.
  EXPECT_EQ(builtin_samples(cache, Sound::Tick, 1.0f).size(), 2205u);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(SoundCache, HandsOutCopiesThatCannotChangeTheCache) {
  SoundCache cache;
  auto copy = builtin_samples(cache, Sound::Tick, 1.0f);
  const auto original = copy;
  std::fill(copy.begin(), copy.end(), 0.5f);
  EXPECT_EQ(builtin_samples(cache, Sound::Tick, 1.0f), original);
}

}  // namespace
}  // namespace vx::beep
