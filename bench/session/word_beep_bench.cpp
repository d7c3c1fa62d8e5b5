// From a spoken word to the beep on the speakers, end to end, in a live
// session (live_rig.h).
//
// Each session: 5 s of silence (the user has not spoken yet), then `kWords`
// bursts of speech 4 s apart. The first word of a session meets the
// session's first real decode; the later ones a decoding state that has
// decoded before. Each iteration runs a session without the decoder's
// priming and one with it, taking turns at going first, so both meet the
// same load. Counters (medians, ms; "unprimed_" for the sessions without):
//   first_* / later_*: word -> beep; of which wait (word -> start of the decode
//   that heard it), decode (its length) and after (decode end -> beep)
//   first_over_later: the first word's delay over the later words'
//   prime_ms: the priming decode, taken before the first word
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "live_rig.h"

namespace {

using namespace vx::bench;

constexpr int kWords = 4;

// Word -> beep figures of one kind of session; [0] the first word, [1] later ones.
struct Figures {
  std::vector<double> total[2], wait[2], decode[2], after[2], prime;
  int missed = 0;
};

void BM_WordToBeep(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(0));
  LiveRig rig;
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }

  // [0]: sessions without priming, [1]: with it.
  Figures figures[2];
  const auto run_session = [&](bool primed, Figures& into) -> bool {
    const auto run = rig.session(kWords, primed, threads);
    if (!run) {
      state.SkipWithError(rig.error().c_str());
      return false;
    }
    for (const auto& p : run->primes) into.prime.push_back(ms_between(p.start, p.end));
    const auto heard = run->heard();
    for (std::size_t k = 0; k < heard.size(); ++k) {
      if (!heard[k]) {
        std::fprintf(stderr, "%s session, word %zu: no beep after a decode\n",
                     primed ? "primed" : "unprimed", k);
        ++into.missed;
        continue;
      }
      const int i = k == 0 ? 0 : 1;
      into.total[i].push_back(heard[k]->total);
      into.wait[i].push_back(heard[k]->wait);
      into.decode[i].push_back(heard[k]->decode);
      into.after[i].push_back(heard[k]->after);
    }
    return true;
  };

  bool primed_first = false;
  for (auto _ : state) {
    // The two kinds of session take turns, each going first every other time.
    primed_first = !primed_first;
    if (!run_session(primed_first, figures[primed_first ? 1 : 0])) break;
    if (!run_session(!primed_first, figures[primed_first ? 0 : 1])) break;
    const auto& first = figures[1].total[0];
    state.SetIterationTime(first.empty() ? 0 : first.back() / 1000.0);
  }

  for (int p = 0; p < 2; ++p) {
    const auto& f = figures[p];
    const std::string kind = p ? "" : "unprimed_";
    const char* names[2] = {"first", "later"};
    for (int i = 0; i < 2; ++i) {
      const std::string n = kind + names[i];
      state.counters[n + "_ms"] = median(f.total[i]);
      state.counters[n + "_wait_ms"] = median(f.wait[i]);
      state.counters[n + "_decode_ms"] = median(f.decode[i]);
      state.counters[n + "_after_ms"] = median(f.after[i]);
    }
    state.counters[kind + "first_over_later"] = median(f.total[0]) / median(f.total[1]);
    state.counters[kind + "missed"] = f.missed;
  }
  state.counters["prime_ms"] = median(figures[1].prime);
}
// threads 0: the loop's own count (chosen before each decode from the
// processors left free), as the application decodes; 2: steadier on a machine that others keep
// busy, where ggml's spinning workers wait on each other's time slices.
BENCHMARK(BM_WordToBeep)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
