// Loading a speech model: new_speech_context (the layout walk that refuses a
// cut-short file, then whisper's load) beside whisper's own load alone, on a
// generated model of tiny.en's dimensions, the two interleaved in every
// iteration so that a busy machine weighs on both alike. The file stays in
// the page cache, as it does for every session after the first.
//   median_ours_ms / median_whisper_ms / ratio: the medians over the rounds
//   walk_ms: the median of the layout walk alone
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <whisper.h>

#include "modelgen/modelgen.h"
#include "transcribe/speech.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ModelLoad(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vx-bench-load-" + std::to_string(getpid()) + ".bin");
  vx::modelgen::write_model(path, vx::modelgen::tiny_en_dimensions());
  vx::transcribe::silence_speech_logging();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  // One load of each first: the page cache and the allocator warm up.
  whisper_free(whisper_init_from_file_with_params_no_state(path.c_str(), params));
  if (!vx::transcribe::new_speech_context(path)) {
    state.SkipWithError("the generated model did not load");
    std::filesystem::remove(path);
    return;
  }

  std::vector<double> ours, theirs, walk;
  bool ours_first = false;
  for (auto _ : state) {
    double o = 0, t = 0;
    const auto load_ours = [&] {
      o = time_ms([&] { benchmark::DoNotOptimize(vx::transcribe::new_speech_context(path)); });
    };
    const auto load_theirs = [&] {
      t = time_ms(
          [&] { whisper_free(whisper_init_from_file_with_params_no_state(path.c_str(), params)); });
    };
    // Alternate which goes first, so neither always finds the other's leftovers.
    ours_first = !ours_first;
    if (ours_first) {
      load_ours();
      load_theirs();
    } else {
      load_theirs();
      load_ours();
    }
    walk.push_back(
        time_ms([&] { benchmark::DoNotOptimize(vx::transcribe::model_layout_complete(path)); }));
    ours.push_back(o);
    theirs.push_back(t);
    state.SetIterationTime(o / 1000.0);
  }
  std::filesystem::remove(path);
  state.counters["median_ours_ms"] = median(ours);
  state.counters["median_whisper_ms"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["walk_ms"] = median(walk);
}
BENCHMARK(BM_ModelLoad)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

}  // namespace
