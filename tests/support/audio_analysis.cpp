/*
 * Measures test audio: the span of loud samples, counts of separated bursts, peak and RMS level,
 * one tone's amplitude through the Goertzel recurrence, and frequency from zero crossings. It also
 * builds inputs: sine waves and a block of loud 16-bit samples, low byte first. The steady_
 * functions take the median over fixed windows, so a few damaged windows cannot sway the result.
 */
#include "support/audio_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vx::testing {

// Gives the first and last index whose magnitude reaches the threshold, or nothing when no sample
// does.
std::optional<Span> loud_span(std::span<const float> samples, float threshold) {
  std::optional<Span> span;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= threshold) {
      if (!span) span = Span{i, i};
      span->last = i;
    }
  }
  return span;
}

std::size_t count_bursts(std::span<const float> samples, std::uint32_t rate, float threshold,
                         std::size_t gap_windows) {
  // Windows are 10 ms long (rate/100 samples, so 480 at 48000 Hz) and at least one sample. A burst
  // is counted at a loud window that follows gap_windows or more quiet ones.
  const std::size_t window = std::max<std::size_t>(rate / 100, 1);
  std::size_t bursts = 0;
  std::size_t quiet = gap_windows;  // the start counts as after a gap
  for (std::size_t start = 0; start < samples.size(); start += window) {
    auto part = samples.subspan(start, std::min(window, samples.size() - start));
    if (peak(part) >= threshold) {
      if (quiet >= gap_windows) ++bursts;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return bursts;
}

float peak(std::span<const float> samples) {
  float p = 0.0f;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

double tone_amplitude(std::span<const float> samples, std::uint32_t rate, double hz) {
  if (samples.empty() || rate == 0) return 0.0;
  // Goertzel recurrence at hz. The final states give the squared magnitude, and 2*sqrt(power)/N
  // scales it to the sine's peak amplitude.
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (float x : samples) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // max keeps rounding from passing a slightly negative power to sqrt.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

std::vector<float> sine_wave(double hz, double seconds, std::uint32_t rate, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(
                             std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

std::vector<char> loud_s16_block(std::size_t frames) {
  std::vector<char> bytes(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // Square wave of plus and minus 20000 that flips every 8 frames; each value is stored low byte
    // first.
    auto v = static_cast<std::int16_t>((i / 8) % 2 ? 20000 : -20000);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return bytes;
}

double zero_crossing_frequency(std::span<const float> samples, std::uint32_t rate) {
  std::optional<double> first;
  double last = 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      // Interpolate where the wave crosses zero between the two samples.
      const double a = samples[i - 1];
      const double b = samples[i];
      // The crossing lies a fraction -a/(b-a) into the step: with a=-0.5 and b=1.5 it sits at
      // i-1+0.25.
      const double at = static_cast<double>(i - 1) + (-a / (b - a));
      if (!first) {
        first = at;
      } else {
        ++crossings;
        last = at;
      }
    }
  }
  // Needs at least two upward crossings. The result is whole cycles divided by the samples spanned
  // from the first crossing to the last, times rate.
  if (!first || crossings == 0) return 0.0;
  return static_cast<double>(crossings) * rate / (last - *first);
}

namespace {

template <typename Measure>
double median_over_windows(std::span<const float> samples, std::size_t window, Measure measure) {
  std::vector<double> values;
  // Only whole windows count; a zero-size window, or input shorter than one window, falls back to
  // measuring all the samples.
  for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window) {
    values.push_back(measure(samples.subspan(at, window)));
  }
  if (values.empty()) return measure(samples);
  std::sort(values.begin(), values.end());
  // For an even count this picks the upper middle value, for example index 2 of 4.
  return values[values.size() / 2];
}

}  // namespace

double steady_frequency(std::span<const float> samples, std::uint32_t rate) {
  // Short windows: a server busy enough to drop a period every 100 ms still
  // leaves most of them whole. At 300 Hz and up, 20 ms holds several cycles.
  return median_over_windows(samples, rate / 50, [rate](std::span<const float> part) {
    return zero_crossing_frequency(part, rate);
  });
}

double steady_amplitude(std::span<const float> samples, std::uint32_t rate, double hz) {
  // Uses 100 ms windows (rate/10 samples).
  return median_over_windows(samples, rate / 10, [rate, hz](std::span<const float> part) {
    return tone_amplitude(part, rate, hz);
  });
}

}  // namespace vx::testing
