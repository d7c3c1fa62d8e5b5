// Decodes and beeps when the machine gets busy during a session, in a live
// session (live_rig.h). Busy-loop processes, twice as many as the usable
// processors (the affinity mask) and each pinned to one of them, arrive
// halfway through the silence after word 4 and leave halfway through the
// silence after word 8 of a 12-word session that started quiet; beside it, a
// 12-word session that starts under the same load (its priming and first,
// cold decode run at the model's full audio context: under load they take
// long, and its later decodes carry the audio that waited meanwhile). Counters (medians, ms) per
// phase: quiet (words 1-4), loaded (5-8), after (9-12), and under_load for the session started
// under it:
//   *_decode_ms: decodes that began in the phase; *_threads their counts
//   *_beep_ms: word -> beep of the phase's words; *_missed: words without one
//   loaded_over_under_load: loaded decodes over those of the session started
//   under load; after_over_quiet: after decodes over quiet ones (both aimed
//   at 1.25 at most)
// Run with the whole benchmark pinned (taskset) to try fewer processors.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "live_rig.h"
#include "support/busy_loops.h"

namespace {

using namespace vx::bench;

constexpr int kWords = 12;
constexpr int kLoadAfter = 3;  // halfway through the silence after word 4
constexpr int kLoadUntil = 7;  // ... after word 8

enum Phase { kQuiet, kLoaded, kAfter, kUnderLoad, kPhases };
const char* const kPhaseNames[kPhases] = {"quiet", "loaded", "after", "under_load"};

struct Figures {
  std::vector<double> decode, threads, beep;
  int missed = 0;
};

void add_beeps(const SessionRun& run, Figures (&into)[kPhases], Phase (*phase_of)(int)) {
  const auto heard = run.heard();
  for (std::size_t k = 0; k < heard.size(); ++k) {
    auto& f = into[phase_of(static_cast<int>(k))];
    if (heard[k]) {
      f.beep.push_back(heard[k]->total);
    } else {
      ++f.missed;
    }
  }
}

// Every decode of a session on standard error: when it began (s after the
// first word), how long it took and with how many threads.
void trace(const char* kind, const SessionRun& run) {
  if (run.spoken.empty()) return;
  std::fprintf(stderr, "%s:", kind);
  for (const auto& p : run.primes)
    std::fprintf(stderr, " prime %.0fms/%d", ms_between(p.start, p.end), p.threads);
  for (const auto& d : run.decodes)
    std::fprintf(stderr, " %.1fs:%.0fms/%d", ms_between(run.spoken[0], d.start) / 1000,
                 ms_between(d.start, d.end), d.threads);
  std::fprintf(stderr, "\n");
}

void BM_LoadComesAndGoes(benchmark::State& state) {
  LiveRig rig;
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  Figures figures[kPhases];
  for (auto _ : state) {
    // Started quiet; the load comes and goes.
    std::optional<vx::testing::BusyLoops> load;
    std::optional<Instant> load_from, load_until;
    const auto run = rig.session(kWords, true, 0, [&](int k) {
      if (k == kLoadAfter) {
        load.emplace(vx::testing::usable_cpus(), 2, std::chrono::seconds(180));
        load_from = Clock::now();
      } else if (k == kLoadUntil) {
        load.reset();
        load_until = Clock::now();
      }
    });
    if (!run || !load_from || !load_until) {
      state.SkipWithError(rig.error().c_str());
      return;
    }
    trace("comes and goes", *run);
    for (const auto& d : run->decodes) {
      const Phase p = d.start < *load_from ? kQuiet : d.start < *load_until ? kLoaded : kAfter;
      figures[p].decode.push_back(ms_between(d.start, d.end));
      figures[p].threads.push_back(d.threads);
    }
    add_beeps(*run, figures, [](int k) {
      return k <= kLoadAfter ? kQuiet : k <= kLoadUntil ? kLoaded : kAfter;
    });

    // Started under the same load.
    std::optional<SessionRun> loaded;
    {
      vx::testing::BusyLoops under(vx::testing::usable_cpus(), 2, std::chrono::seconds(180));
      loaded = rig.session(kWords, true, 0);
    }
    if (!loaded) {
      state.SkipWithError(rig.error().c_str());
      return;
    }
    trace("under load", *loaded);
    for (const auto& d : loaded->decodes) {
      figures[kUnderLoad].decode.push_back(ms_between(d.start, d.end));
      figures[kUnderLoad].threads.push_back(d.threads);
    }
    add_beeps(*loaded, figures, [](int) { return kUnderLoad; });
    state.SetIterationTime(median(figures[kLoaded].decode) / 1000.0);
  }
  int missed = 0;
  for (int p = 0; p < kPhases; ++p) {
    const std::string name = kPhaseNames[p];
    state.counters[name + "_decode_ms"] = median(figures[p].decode);
    state.counters[name + "_threads"] = median(figures[p].threads);
    state.counters[name + "_beep_ms"] = median(figures[p].beep);
    state.counters[name + "_missed"] = figures[p].missed;
    missed += figures[p].missed;
  }
  state.counters["missed"] = missed;
  state.counters["loaded_over_under_load"] =
      median(figures[kLoaded].decode) / median(figures[kUnderLoad].decode);
  state.counters["after_over_quiet"] =
      median(figures[kAfter].decode) / median(figures[kQuiet].decode);
  state.counters["processors"] = static_cast<double>(vx::testing::usable_cpus().size());
}
BENCHMARK(BM_LoadComesAndGoes)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
