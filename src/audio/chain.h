// The per-block signal work of a microphone stream: mono mix with the live input
// gain, clamp, peak level, a two-stage low-pass filter and a linear resampler to
// 16 kHz whose position carries across blocks. Pure: no audio system here, so the
// numbers can be checked sample by sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "channel/channel.h"

namespace vx::audio {

// 16 kHz mono samples, each in [-1, 1]; never empty.
using AudioChunk = std::vector<float>;

inline constexpr double kOutputRate = 16000.0;

// RC of the 7.2 kHz low-pass, 1 / (2 pi 7200) rounded to a float.
inline constexpr float kLowPassRc = 2.2104854e-05f;

// The low-pass coefficient dt / (dt + RC) at an input rate, in float arithmetic.
float lowpass_coefficient(std::uint32_t rate);

// The state of one input stream's callback. Only the audio system's callback
// thread touches it once the stream runs.
struct CaptureChain {
  CaptureChain(channel::Sender<AudioChunk> chunks,
               std::shared_ptr<const std::atomic<std::uint32_t>> input_gain,
               std::shared_ptr<std::atomic<std::uint32_t>> level, std::uint32_t channels,
               std::uint32_t rate);

  channel::Sender<AudioChunk> chunks;
  std::shared_ptr<const std::atomic<std::uint32_t>> input_gain;  // percent
  std::shared_ptr<std::atomic<std::uint32_t>> level;             // thousandths, 0..1000
  std::uint32_t channels;
  std::vector<float> mono;
  std::vector<float> out;
  double step;
  double position = 0.0;
  float last = 0.0f;
  float coefficient;
  float stage1 = 0.0f;
  float stage2 = 0.0f;
  bool primed = false;
};

// One block of interleaved samples in the stream's format.
void on_input_f32(CaptureChain& chain, std::span<const float> block);
void on_input_i16(CaptureChain& chain, std::span<const std::int16_t> block);
void on_input_u16(CaptureChain& chain, std::span<const std::uint16_t> block);

}  // namespace vx::audio
