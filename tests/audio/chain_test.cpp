/*
 * Tests the capture chain that turns interleaved input blocks into 16 kHz mono chunks. Each test
 * builds a Rig, pushes blocks through on_input_f32, on_input_i16 or on_input_u16, and then reads
 * back the chunks sent on the channel, the level the chain stored and the chain's mono buffer. The
 * expected output is rebuilt separately with filtered() and ramp(), so a test can tell exactly
 * which filtered frame the resampler kept. The gain and level atomics are shared between the rig
 * and the chain, so a test can change the gain between blocks and read the level that each block
 * leaves behind.
 */
#include "audio/chain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace vx::audio {
namespace {

// A chain with its chunk receiver, the gain and the level it shares.
struct Rig {
  // A gain_percent of 100 is unity. The chain is handed the same two shared atomics the rig keeps,
  // so the test's stores reach it and the levels it stores can be read here.
  Rig(std::uint32_t channels, std::uint32_t rate, std::uint32_t gain_percent = 100)
      : gain(std::make_shared<std::atomic<std::uint32_t>>(gain_percent)),
        level(std::make_shared<std::atomic<std::uint32_t>>(0)) {
    // The sender goes into the chain and the receiver stays here, so chunks() sees exactly what
    // the chain sent.
    auto [tx, rx] = channel::make_channel<AudioChunk>();
    receiver = std::move(rx);
    chain = std::make_unique<CaptureChain>(std::move(tx), gain, level, channels, rate);
  }

  // Every chunk sent so far, one after the other.
  std::vector<AudioChunk> chunks() {
    std::vector<AudioChunk> all;
    // Drains without blocking: try_recv yields nothing once the queue is empty, so a second call
    // returns only chunks sent after the first one.
    channel::RecvStatus status;
    while (auto c = receiver.try_recv(&status)) all.push_back(std::move(*c));
    return all;
  }
  std::vector<float> samples() {
    std::vector<float> all;
    // Joins the chunk contents in send order. The chunk boundaries are lost here, so the
    // block-boundary test reads chunks() itself.
    for (auto& c : chunks()) all.insert(all.end(), c.begin(), c.end());
    return all;
  }

  std::shared_ptr<std::atomic<std::uint32_t>> gain;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
  channel::Receiver<AudioChunk> receiver;
  // Declared last, so it is destroyed first, before the receiver and the atomics it was given.
  std::unique_ptr<CaptureChain> chain;
};

// The two-stage low-pass on its own, to know which filtered frame came out.
std::vector<float> filtered(const std::vector<float>& mono, float c) {
  std::vector<float> out;
  float s1 = 0.0f, s2 = 0.0f;
  for (float x : mono) {
    // Each stage moves a fraction c of the way toward its input. With c = 0.5 and a step from 0 to
    // 1, s1 goes 0.5 then 0.75, and s2 goes 0.25 then 0.5.
    s1 += c * (x - s1);
    s2 += c * (s1 - s2);
    out.push_back(s2);
  }
  return out;
}

// Distinct values, so that any frame that comes out can be recognised.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v;
  // The amplitude of 0.9 keeps every value inside [-1, 1].
  for (std::size_t i = 0; i < n; ++i) v.push_back(0.9f * std::sin(0.37f * static_cast<float>(i)));
  return v;
}

TEST(LowPass, CoefficientsAtCommonRates) {
  // Pins the exact bit pattern of kLowPassRc, so a change to the constant, even in its last bit,
  // fails here as well as in the coefficients below.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kLowPassRc), 0x37b96dd0u);
  // The coefficient is dt / (dt + RC) with dt = 1/rate, as the 44.1 kHz check spells out. A lower
  // rate has a longer dt and so a larger coefficient: 0.7388 at 16 kHz against 0.4852 at 48 kHz.
  EXPECT_NEAR(lowpass_coefficient(48000), 0.4852f, 5e-5f);
  EXPECT_NEAR(lowpass_coefficient(16000), 0.7388f, 1e-4f);
  EXPECT_NEAR(lowpass_coefficient(44100), (1.0f / 44100) / (1.0f / 44100 + kLowPassRc), 1e-7f);
}

TEST(Resampler, StereoAt48kHzKeepsEveryThirdFilteredFrame) {
  Rig rig(2, 48000);
  const std::size_t frames = 30;
  std::vector<float> left = ramp(frames), interleaved, mono;
  for (std::size_t i = 0; i < frames; ++i) {
    // The right channel is a different function of the left, so a chain that kept one channel
    // instead of averaging both would fail.
    const float right = -0.25f * left[i] + 0.1f;
    interleaved.push_back(left[i]);
    interleaved.push_back(right);
    mono.push_back((left[i] + right) / 2.0f);
  }
  on_input_f32(*rig.chain, interleaved);

  // The expectation filters the averaged mono signal, so mixing has to happen before the low-pass.
  const auto expect = filtered(mono, lowpass_coefficient(48000));
  const auto got = rig.samples();
  // Frames 1, 3, 6, 9, ... (1-based): the first, then one every three frames,
  // each coming out when the frame after it arrives.
  std::vector<float> want{expect[0]};
  // For 30 frames this takes expect[0], then expect[2], expect[5] and so on up to expect[26]: 10
  // samples. Frame 30 is not included, because no frame follows it to release it.
  for (std::size_t frame = 3; frame < frames; frame += 3) want.push_back(expect[frame - 1]);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << "output " << i;
}

TEST(Resampler, At16kHzPassesEveryFrameOneLateAndTheFirstTwice) {
  Rig rig(1, 16000);
  const auto input = ramp(50);
  // Splitting at 20 frames makes the one-frame delay carry across two calls.
  on_input_f32(*rig.chain, std::span(input).first(20));
  on_input_f32(*rig.chain, std::span(input).subspan(20));

  const auto expect = filtered(input, lowpass_coefficient(16000));
  const auto got = rig.samples();
  // The count in equals the count out: 50 frames give 50 samples, because the duplicated first
  // sample makes up for the last frame still held back.
  ASSERT_EQ(got.size(), input.size());
  EXPECT_FLOAT_EQ(got[0], expect[0]);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], expect[i - 1]) << i;
}

TEST(Resampler, At44100HzBlockBoundariesNeitherDropNorRepeat) {
  const auto input = ramp(44100 * 2);
  Rig whole(1, 44100);
  on_input_f32(*whole.chain, input);
  const auto reference = whole.samples();
  // Two seconds at 16 kHz: 32,000 samples on average (one more for the primed start).
  EXPECT_NEAR(static_cast<double>(reference.size()), 32000.0, 1.0);

  // Uneven block sizes, including single frames, cut the same input differently.
  Rig cut(1, 44100);
  // These sizes add up to 4411. Cycling them over 88,200 samples puts the block boundaries at many
  // different offsets of the input.
  const std::size_t sizes[] = {441, 1, 7, 1024, 3, 882, 2048, 5};
  std::size_t pos = 0, k = 0;
  std::size_t chunk_count = 0;
  while (pos < input.size()) {
    // The last block is cut down to whatever input remains.
    const std::size_t n = std::min(sizes[k++ % std::size(sizes)], input.size() - pos);
    on_input_f32(*cut.chain, std::span(input).subspan(pos, n));
    pos += n;
  }
  std::vector<float> joined;
  for (auto& c : cut.chunks()) {
    // Any chunk that is sent must hold samples, even when a block of one frame produced nothing.
    EXPECT_FALSE(c.empty());
    joined.insert(joined.end(), c.begin(), c.end());
    ++chunk_count;
  }
  ASSERT_EQ(joined.size(), reference.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    // ASSERT stops at the first mismatch, so a stream shifted by one sample reports a single
    // failure, not thousands.
    ASSERT_NEAR(joined[i], reference[i], 1e-6f) << "sample " << i;
  }
  // More than one chunk arrived, so the comparison did cross chunk boundaries.
  EXPECT_GT(chunk_count, 1u);
}

TEST(Gain, HugeGainStaysInRangeAndReadsFullLevel) {
  // A gain of 2000 percent is a factor of 20. The envelope peaks near 0.3 × sin(0.6π) ≈ 0.285,
  // which would be about 5.7 before bounding, so a full level of 1000 and in-range samples show
  // that the chain bounds the result.
  Rig rig(1, 48000, 2000);
  std::vector<float> speech;
  for (int i = 0; i < 4800; ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    speech.push_back(0.3f * std::sin(2 * std::numbers::pi_v<float> * 220 * t) *
                     std::sin(2 * std::numbers::pi_v<float> * 3 * t));
  }
  on_input_f32(*rig.chain, speech);
  EXPECT_EQ(rig.level->load(), 1000u);
  // mono holds the block after mixing and gain, so the range is checked both before and after the
  // low-pass.
  for (float x : rig.chain->mono) ASSERT_TRUE(x >= -1.0f && x <= 1.0f);
  const auto out = rig.samples();
  ASSERT_FALSE(out.empty());
  for (float x : out) ASSERT_TRUE(x >= -1.0f && x <= 1.0f) << x;
}

TEST(Gain, ChangeTakesEffectWithTheNextBlock) {
  Rig rig(1, 16000, 100);
  const std::vector<float> block(64, 0.2f);
  on_input_f32(*rig.chain, block);
  // The level is the block's peak after gain, in thousandths: 0.2 at 100 percent stores 200. At 50
  // percent the same block stores 100 and mono starts at 0.1.
  EXPECT_EQ(rig.level->load(), 200u);
  rig.gain->store(50);
  on_input_f32(*rig.chain, block);
  EXPECT_EQ(rig.level->load(), 100u);
  EXPECT_FLOAT_EQ(rig.chain->mono.front(), 0.1f);
}

TEST(Level, EmptyBlockStoresZeroAndSendsNothing) {
  Rig rig(2, 48000);
  const std::vector<float> loud(96, 0.5f);
  on_input_f32(*rig.chain, loud);
  EXPECT_EQ(rig.level->load(), 500u);
  // Empties the queue, so the check below sees only what the empty block sent.
  rig.chunks();
  // An empty span stores 0 instead of keeping the 500 from the previous block.
  on_input_f32(*rig.chain, std::span<const float>());
  EXPECT_EQ(rig.level->load(), 0u);
  EXPECT_TRUE(rig.chunks().empty());
}

TEST(Level, PeakIsTruncatedToThousandths) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> block;
    std::uint32_t level;
  } cases[] = {
      {{0.0f, 0.0999f, -0.05f}, 99},
      {{0.2f, -0.25f}, 250},
      {{0.0f}, 0},
      {{1.5f}, 1000},
      {{nan, 0.3f}, 300},
  };
  // 0.0999 gives 99 rather than 100, so the level is truncated, not rounded. -0.25 counts by its
  // magnitude, 1.5 is capped at 1000, and the NaN is passed over, which leaves the 0.3 peak as
  // 300.
  for (const auto& c : cases) {
    // A fresh rig for each case, so no level or filter state carries over between cases.
    Rig rig(1, 16000);
    on_input_f32(*rig.chain, c.block);
    EXPECT_EQ(rig.level->load(), c.level) << "first sample " << c.block[0];
  }
}

TEST(Level, NanSampleDoesNotPoisonTheStream) {
  Rig rig(1, 16000);
  const std::vector<float> block{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f};
  on_input_f32(*rig.chain, block);
  // In the two-stage recurrence a NaN would stay in s1 and s2 for every later sample, so every
  // output is checked, not only the first.
  for (float x : rig.samples()) EXPECT_FALSE(std::isnan(x));
}

TEST(Conversion, IntegerFormatsMapToFloat) {
  // 32767 and -32767 map to ±1, and -32768 is also held at -1, which fits a scale of 1/32767:
  // 16384 / 32767 = 0.50001526.
  struct I16Case {
    std::int16_t in;
    float out;
  } i16[] = {{0, 0.0f}, {32767, 1.0f}, {-32767, -1.0f}, {-32768, -1.0f}, {16384, 0.50001526f}};
  for (const auto& c : i16) {
    Rig rig(1, 16000);
    const std::int16_t block[] = {c.in};
    on_input_i16(*rig.chain, block);
    EXPECT_FLOAT_EQ(rig.chain->mono.at(0), c.out) << c.in;
  }
  // The expected values fit (x - 32767.5) / 32767.5: 0 maps to -1 and 65535 to +1, so 32768 lands
  // about 0.0000153 above zero and 32767 the same distance below.
  struct U16Case {
    std::uint16_t in;
    float out;
  } u16[] = {{0, -1.0f}, {65535, 1.0f}, {32768, 0.0000153f}, {32767, -0.0000153f}};
  for (const auto& c : u16) {
    Rig rig(1, 16000);
    const std::uint16_t block[] = {c.in};
    on_input_u16(*rig.chain, block);
    EXPECT_NEAR(rig.chain->mono.at(0), c.out, 1e-6f) << c.in;
  }
  // Not exactly zero: the middle of the unsigned range sits just above it.
  Rig mid(1, 16000);
  // 4000 identical samples let both filter stages settle, so the last output equals the converted
  // input rather than part of the rise.
  const std::vector<std::uint16_t> block(4000, 32768);
  on_input_u16(*mid.chain, block);
  const auto out = mid.samples();
  EXPECT_GT(out.back(), 0.0f);
  EXPECT_NEAR(out.back(), 0.0000153f, 1e-7f);
}

TEST(Mix, FramesAreAveragedAndAShortTailCountsAsOneFrame) {
  Rig rig(3, 48000);
  const std::vector<float> block{0.3f, 0.6f, 0.9f, 0.6f};
  on_input_f32(*rig.chain, block);
  // Three channels and four samples make two frames. The first averages to 0.6, and the lone 0.6
  // left over is divided by three, giving 0.2, rather than by the one sample that is present.
  ASSERT_EQ(rig.chain->mono.size(), 2u);
  EXPECT_FLOAT_EQ(rig.chain->mono[0], 0.6f);
  EXPECT_FLOAT_EQ(rig.chain->mono[1], 0.2f);
}

TEST(Chunks, NoListenerMeansTheChunkIsDropped) {
  Rig rig(1, 16000);
  // Dropping the receiver leaves the chain with no listener. Both blocks must still be processed,
  // and the level still updates: 0.25 gives 250.
  rig.receiver.reset();
  const std::vector<float> block(320, 0.25f);
  on_input_f32(*rig.chain, block);
  on_input_f32(*rig.chain, block);
  EXPECT_EQ(rig.level->load(), 250u);
}

}  // namespace
}  // namespace vx::audio
