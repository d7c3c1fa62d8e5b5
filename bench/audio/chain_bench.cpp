// Cost of the microphone callback's signal work per input frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/chain.h"

namespace {

void run_chain(benchmark::State& state, std::uint32_t channels, std::uint32_t rate) {
  auto gain = std::make_shared<std::atomic<std::uint32_t>>(150);
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  // A live receiver, drained outside the timed part, so each block pays for its chunk.
  auto [tx, rx] = vx::channel::make_channel<vx::audio::AudioChunk>();
  vx::audio::CaptureChain chain(std::move(tx), gain, level, channels, rate);

  // One 20 ms block, as the audio system hands it over.
  const std::size_t frames = rate / 50;
  std::vector<float> block(frames * channels);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
  }
  vx::channel::RecvStatus status;
  std::size_t blocks = 0;
  for (auto _ : state) {
    vx::audio::on_input_f32(chain, block);
    if (++blocks % 64 == 0) {
      state.PauseTiming();
      while (rx.try_recv(&status)) {
      }
      state.ResumeTiming();
    }
  }
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations() * frames),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

void BM_Chain48kStereo(benchmark::State& state) {
  run_chain(state, 2, 48000);
}
void BM_Chain44kMono(benchmark::State& state) {
  run_chain(state, 1, 44100);
}

BENCHMARK(BM_Chain48kStereo);
BENCHMARK(BM_Chain44kMono);

}  // namespace
