// stats.json at the sizes a long-time user reaches: copying the store, the
// today-against-yesterday figure, the history view, the text of a save and
// the load, for a few years of daily use up to 200,000 sessions.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "stats/figures.h"
#include "stats/history.h"
#include "stats/store.h"
#include "support/long_history.h"

namespace vx::stats {
namespace {

Store sessions_of(std::int64_t n) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return vx::testing::long_history(n);
}

void BM_CopyStore(benchmark::State& state) {
  const Store store = sessions_of(state.range(0));
  for (auto _ : state) {
    Store copy = store;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyStore)->Arg(5'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_SlipsVsYesterday(benchmark::State& state) {
  const Store store = sessions_of(state.range(0));
  const auto now = to_time_point(store.sessions.back().started);
  const Clock clock = [now] { return now; };
  for (auto _ : state) benchmark::DoNotOptimize(slips_vs_yesterday(store.sessions, clock));
}
BENCHMARK(BM_SlipsVsYesterday)->Arg(5'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The history view over the whole history: the main thread's own work for
// the command, done on a copy of the store.
void BM_HistoryAllTime(benchmark::State& state) {
  const Store store = sessions_of(state.range(0));
  const auto now = to_time_point(store.sessions.back().started);
  const Clock clock = [now] { return now; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_history_view(store.sessions, HistoryRange::AllTime,
                                                settings::CensorStyle::Initial, clock));
  }
}
BENCHMARK(BM_HistoryAllTime)->Arg(5'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_StoreFileText(benchmark::State& state) {
  const Store store = sessions_of(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = store_file_text(store);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_StoreFileText)->Arg(5'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_StoreFromText(benchmark::State& state) {
  const std::string text = store_file_text(sessions_of(state.range(0)));
  for (auto _ : state) {
    auto read = store_from_text(text);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_StoreFromText)->Arg(5'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::stats

namespace vx::stats {
namespace {
static_assert(std::is_nothrow_move_constructible_v<Session>);

// Filing one more session right after a copy of the store was taken (as for
// the previous save), which shares the list's last block.
void BM_AppendAfterCopy(benchmark::State& state) {
  const Store store = sessions_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Store full = store;
    Session extra = full.sessions.back();
    state.ResumeTiming();
    full.sessions.push_back(std::move(extra));
    benchmark::DoNotOptimize(full);
    state.PauseTiming();
    full = Store{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendAfterCopy)->Arg(5'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::stats
