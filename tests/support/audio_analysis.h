// Small measurements on recorded mono audio for tests: where the sound is, how
// loud it is and its main frequency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vx::testing {

// The samples whose magnitude reaches `threshold`: [first, last] inclusive.
struct Span {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t length() const { return last - first + 1; }
};
std::optional<Span> loud_span(std::span<const float> samples, float threshold);

// How many separate bursts the audio holds: runs of 10 ms windows whose peak
// reaches `threshold`, split by at least `gap_windows` quiet windows.
std::size_t count_bursts(std::span<const float> samples, std::uint32_t rate, float threshold,
                         std::size_t gap_windows = 3);

float peak(std::span<const float> samples);
float rms(std::span<const float> samples);

// The amplitude of the `hz` component (a Goertzel filter over the samples): a
// sine of amplitude a at that frequency gives about a.
double tone_amplitude(std::span<const float> samples, std::uint32_t rate, double hz);

// A sine wave, for test input.
std::vector<float> sine_wave(double hz, double seconds, std::uint32_t rate, float amplitude);
// `frames` of a loud 1 kHz square wave at 16 kHz as 16-bit little-endian
// bytes, for a pipe-source microphone: loud enough to be decoded as speech.
std::vector<char> loud_s16_block(std::size_t frames);

// The main frequency in Hz, from the rising zero crossings (for clean tones).
double zero_crossing_frequency(std::span<const float> samples, std::uint32_t rate);

// The frequency and the `hz` amplitude of a steady tone as the median over
// windows (20 ms for the frequency, 100 ms for the amplitude), so that
// dropouts (periods that a busy sound server lost or played as silence, or
// clicks where it joined the ends) in fewer than half of them do not move
// them, while a tone that is off throughout still shows.
double steady_frequency(std::span<const float> samples, std::uint32_t rate);
double steady_amplitude(std::span<const float> samples, std::uint32_t rate, double hz);

}  // namespace vx::testing
