// Decode speed of whisper.cpp as the transcription thread runs it: a model of
// tiny.en's dimensions (random weights, generated here), 2, 5 and 14 s of
// audio, the full audio context and the reduced one the thread uses once it
// has measured a fast enough speed, at the thread's own thread count.
// "rtf" is the real-time factor: decode time over audio time; the label names
// the CPU kernels whisper computed with (see transcribe/kernels.h).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "modelgen/modelgen.h"
#include "transcribe/decoder.h"
#include "transcribe/kernels.h"
#include "transcribe/speech.h"
#include "transcribe/transcriber.h"

namespace {

using vx::transcribe::WhisperDecoder;

// One model and decoder for the whole run; the file is removed once loaded.
WhisperDecoder& decoder() {
  static std::unique_ptr<WhisperDecoder> d = [] {
    auto spec = vx::modelgen::tiny_en_dimensions();
    spec.script = {" What"};  // one text token between the two timestamps
    auto path = std::filesystem::temp_directory_path() /
                ("vx-bench-tiny-" + std::to_string(getpid()) + ".bin");
    vx::modelgen::write_model(path, spec);
    auto context = vx::transcribe::share_speech_context(vx::transcribe::new_speech_context(path));
    std::filesystem::remove(path);
    return WhisperDecoder::create(std::move(context));
  }();
  return *d;
}

// Speech-like audio: a few harmonics under a slow syllable envelope.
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

void BM_Decode(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const bool reduced = state.range(1) != 0;
  const auto audio = voice(seconds);
  const auto duration =
      std::chrono::duration_cast<vx::transcribe::Nanos>(std::chrono::duration<double>(seconds));
  // Any measured speed above 1.1 / 14 turns the reduced context on.
  const std::int32_t audio_ctx =
      reduced ? vx::transcribe::audio_context_for(true, 1.0, duration) : 0;
  // 0: the thread's own count; 1: one thread, steady on a busy machine.
  const std::int32_t threads = state.range(2) == 0 ? vx::transcribe::transcriber_thread_count()
                                                   : static_cast<std::int32_t>(state.range(2));
  auto& d = decoder();
  const vx::transcribe::StopDeadline never;
  for (auto _ : state) {
    auto segments = d.decode(audio, threads, audio_ctx, never);
    if (!segments) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(segments);
  }
  state.counters["audio_ctx"] = audio_ctx;
  state.counters["threads"] = threads;
  state.SetLabel("kernels " + vx::transcribe::load_cpu_kernels().variant);
  state.counters["rtf"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// How the 5 s decode with the reduced context scales with the thread count
// (ggml's workers spin while they wait, so a busy machine punishes many).
void BM_DecodeThreads(benchmark::State& state) {
  const auto audio = voice(5.0);
  const auto threads = static_cast<std::int32_t>(state.range(0));
  auto& d = decoder();
  const vx::transcribe::StopDeadline never;
  for (auto _ : state) benchmark::DoNotOptimize(d.decode(audio, threads, 384, never));
  state.SetLabel("kernels " + vx::transcribe::load_cpu_kernels().variant);
  state.counters["rtf"] = benchmark::Counter(
      5.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DecodeThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

BENCHMARK(BM_Decode)
    ->ArgNames({"audio_s", "reduced", "threads"})
    ->ArgsProduct({{2, 5, 14}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
