// The cost of choosing a decode's thread count: one look at the kernel's
// figures of the usable processors, and a whole choice (a look, and the
// count from the window since the previous one), as each decode pays it.
#include <benchmark/benchmark.h>

#include "transcribe/threads.h"

namespace {

void BM_LookAtTheProcessors(benchmark::State& state) {
  vx::transcribe::KernelMeter meter;
  for (auto _ : state) benchmark::DoNotOptimize(meter.read());
}
BENCHMARK(BM_LookAtTheProcessors)->Unit(benchmark::kMicrosecond);

void BM_ChooseTheThreadCount(benchmark::State& state) {
  vx::transcribe::FreeThreads threads;
  // The first choice waits for a window of its own; later ones do not.
  benchmark::DoNotOptimize(threads.choose());
  for (auto _ : state) benchmark::DoNotOptimize(threads.choose());
}
BENCHMARK(BM_ChooseTheThreadCount)->Unit(benchmark::kMicrosecond);

}  // namespace
