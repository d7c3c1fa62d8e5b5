// The 5 s decode on a busy machine: a model of tiny.en's dimensions (random
// weights, generated here) decodes 5 s of speech-like audio at the audio
// context the transcription thread uses for it on a machine this slow (384)
// while the benchmark itself keeps 0x, 1x and 2x as many busy-loop processes
// running as it has usable processors (its affinity mask, which the loops
// inherit; started before and ended after each case, and ending by themselves
// after two minutes whatever happens). Thread counts: 1, 2, 4, the quiet
// count (all usable processors but one, at most 8) and the count the
// transcription thread chooses from what the processors left free ("free").
// Run with --benchmark_repetitions=5 for medians.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "modelgen/modelgen.h"
#include "support/busy_loops.h"
#include "transcribe/decoder.h"
#include "transcribe/speech.h"
#include "transcribe/transcriber.h"

namespace {

using vx::transcribe::WhisperDecoder;

WhisperDecoder& decoder() {
  static std::unique_ptr<WhisperDecoder> d = [] {
    auto spec = vx::modelgen::tiny_en_dimensions();
    spec.script = {" What"};
    auto path = std::filesystem::temp_directory_path() /
                ("vx-load-bench-" + std::to_string(getpid()) + ".bin");
    vx::modelgen::write_model(path, spec);
    auto context = vx::transcribe::share_speech_context(vx::transcribe::new_speech_context(path));
    std::filesystem::remove(path);
    return WhisperDecoder::create(std::move(context));
  }();
  return *d;
}

std::vector<float> voice(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16'000));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * 140 * h * t) / h;
    s[i] = static_cast<float>(0.15 * envelope * v);
  }
  return s;
}

// Arguments: the load in busy loops per processor, and the thread count (0:
// the quiet count, -1: chosen from the free processors, as a decode would).
void BM_DecodeUnderLoad(benchmark::State& state) {
  const auto audio = voice(5.0);
  auto& d = decoder();
  const long processors = vx::transcribe::usable_processors();
  vx::testing::BusyLoops load(state.range(0) * processors, std::chrono::seconds(120));
  std::int32_t threads = static_cast<std::int32_t>(state.range(1));
  if (threads == 0) threads = vx::transcribe::transcriber_thread_count();
  if (threads < 0) threads = vx::transcribe::FreeThreads().choose();
  const vx::transcribe::StopDeadline never;
  for (auto _ : state) benchmark::DoNotOptimize(d.decode(audio, threads, 384, never));
  state.counters["threads"] = threads;
  state.counters["busy_loops"] = static_cast<double>(state.range(0) * processors);
}

BENCHMARK(BM_DecodeUnderLoad)
    ->ArgNames({"load", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 0, -1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
