/*
 * Turns each interleaved microphone block into 16 kHz mono chunks: channel average with the live
 * gain, clamp, peak level, two low-pass stages and a linear resampler. The filter stages, the last
 * filtered sample and the resampler position stay in the CaptureChain, so they carry across
 * blocks.
 */
#include "audio/chain.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vx::audio {

namespace {

// Room reserved for mono and out; they are cleared, not freed, so their capacity persists across
// blocks.
constexpr std::size_t kWorkingRoom = 2048;

// Clamps into [-1, 1]. A NaN becomes silence so that it cannot poison the
// filter state for the rest of the stream.
inline float clamp_sample(float x) {
  if (x < -1.0f) return -1.0f;
  if (x > 1.0f) return 1.0f;
  // Every comparison with a NaN is false, so only a NaN reaches this test.
  if (x != x) return 0.0f;
  return x;
}

template <typename Sample, typename Convert>
void process_block(CaptureChain& chain, std::span<const Sample> block, Convert convert) {
  // Percent to factor, read once per block: 115 gives 1.15.
  const float gain = static_cast<float>(chain.input_gain->load(std::memory_order_relaxed)) / 100.0f;
  const std::size_t channels = chain.channels;
  const float divisor = static_cast<float>(channels);

  chain.mono.clear();
  // Stereo (0.4, 0.2) averages to 0.3 before gain; a short trailing frame still divides by the
  // full channel count.
  for (std::size_t begin = 0; begin < block.size(); begin += channels) {
    const std::size_t end = std::min(block.size(), begin + channels);
    float sum = 0.0f;
    for (std::size_t i = begin; i < end; ++i) sum += convert(block[i]);
    chain.mono.push_back(clamp_sample(sum / divisor * gain));
  }

  // An empty block reports silence and sends nothing.
  if (chain.mono.empty()) {
    chain.level->store(0, std::memory_order_relaxed);
    chain.out.clear();
    return;
  }

  float peak = 0.0f;
  for (float x : chain.mono) peak = std::max(peak, std::fabs(x));
  // A peak of 0.5 is stored as 500.
  chain.level->store(static_cast<std::uint32_t>(std::min(peak, 1.0f) * 1000.0f),
                     std::memory_order_relaxed);

  chain.out.clear();
  const float c = chain.coefficient;
  for (float x : chain.mono) {
    chain.stage1 += c * (x - chain.stage1);
    chain.stage2 += c * (chain.stage1 - chain.stage2);
    const float cur = chain.stage2;
    float prev = chain.last;
    // The very first sample interpolates against itself rather than against a zero last.
    if (!chain.primed) {
      chain.primed = true;
      prev = cur;
    }
    // At 48 kHz the step is 3, so one input sample in three yields an output; at 8 kHz the step is
    // 0.5, giving two interpolated outputs per sample.
    while (chain.position < 1.0) {
      chain.out.push_back(prev + (cur - prev) * static_cast<float>(chain.position));
      chain.position += chain.step;
    }
    chain.position -= 1.0;
    chain.last = cur;
  }

  // A failed send means nobody listens (the microphone test): drop the chunk.
  if (!chain.out.empty()) chain.chunks.send(AudioChunk(chain.out.begin(), chain.out.end()));
}

}  // namespace

// At 48000 Hz dt is about 2.08e-5, giving roughly 0.485.
float lowpass_coefficient(std::uint32_t rate) {
  const float dt = 1.0f / static_cast<float>(rate);
  return dt / (dt + kLowPassRc);
}

CaptureChain::CaptureChain(channel::Sender<AudioChunk> chunk_sender,
                           std::shared_ptr<const std::atomic<std::uint32_t>> gain,
                           std::shared_ptr<std::atomic<std::uint32_t>> shared_level,
                           std::uint32_t channel_count, std::uint32_t rate)
    : chunks(std::move(chunk_sender)),
      input_gain(std::move(gain)),
      level(std::move(shared_level)),
      // A stream always has at least one channel; guard the frame walk anyway.
      channels(std::max<std::uint32_t>(channel_count, 1)),
      step(static_cast<double>(rate) / kOutputRate),
      coefficient(lowpass_coefficient(rate)) {
  mono.reserve(kWorkingRoom);
  out.reserve(kWorkingRoom);
}

void on_input_f32(CaptureChain& chain, std::span<const float> block) {
  process_block(chain, block, [](float x) { return x; });
}

void on_input_i16(CaptureChain& chain, std::span<const std::int16_t> block) {
  // Dividing by 32767 puts -32768 slightly below -1; the clamp brings it back.
  process_block(chain, block, [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
}

void on_input_u16(CaptureChain& chain, std::span<const std::uint16_t> block) {
  // Maps 0 to -1 and 65535 to 1.
  process_block(chain, block,
                [](std::uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; });
}

}  // namespace vx::audio
