// The history view over three years of daily sessions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "stats/history.h"
#include "stats/store.h"

namespace vx::stats {
namespace {

const char* const kWords[] = {"damn",   "hell", "crap", "bloody",   "shit",
                              "bugger", "arse", "sod",  "bollocks", "piss"};

// Builds 1100 daily sessions counted from the local start of 2023, each starting at its own time
// of day. Day 5, for example, gets hour 35 % 24 = 11 and minute 65 % 60 = 5, so 11:05 plus a
// quarter second.
std::vector<Session> three_years() {
  std::vector<Session> sessions;
  const DateTime first = local_datetime_from_fields(2023, 1, 1, 0, 0, 0);
  for (std::uint32_t day = 0; day < 1100; ++day) {
    // Spread over the day: each day starts at another hour and minute.
    const int hour = static_cast<int>(day * 7 % 24);
    const int minute = static_cast<int>(day * 13 % 60);
    const auto when = local_datetime(
        first.secs + std::int64_t{day} * 86'400 + hour * 3600 + minute * 60, 250'000'000);
    Session s;
    s.started = *when;
    s.id = std::to_string(day);
    s.name = "Session " + s.id;
    // Listened time stays within 1200 to 4799 seconds; day 100 gives 1200 + 3700 % 3600 = 1300.
    s.listened_secs = 1200 + day * 37 % 3600;
    for (std::uint32_t k = 0; k < 20; ++k) {
      // Twenty counts go to the word at (day + k*k) % 10, so repeated indices raise one word's
      // count. Slip offsets rise evenly from 0 to 19/20 of the listened time.
      ++s.counts[kWords[(day + k * k) % 10]];
      s.slip_offsets.push_back(static_cast<std::uint32_t>(s.listened_secs * k / 20));
    }
    sessions.push_back(std::move(s));
  }
  return sessions;
}

// The store of three years and a clock standing at its last session.
struct ThreeYears {
  // The zone is fixed before the sessions are built, so every local date-time below comes out the
  // same whatever the machine's zone.
  ThreeYears() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    store.store.sessions = three_years();
    // Pinning the clock to the last session's start keeps "now", and with it the all-time answer,
    // the same in every iteration.
    const auto now = to_time_point(store.store.sessions.back().started);
    clock = [now] { return now; };
  }
  GuardedStore store;
  Clock clock;
};

void BM_HistoryAllTime(benchmark::State& state) {
  ThreeYears data;
  for (auto _ : state) {
    auto answer =
        history(data.store, HistoryRange::AllTime, settings::CensorStyle::Initial, data.clock);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["sessions"] = static_cast<double>(data.store.store.sessions.size());
}
BENCHMARK(BM_HistoryAllTime)->Unit(benchmark::kMillisecond);

// The same with the compact answer text the page receives.
void BM_HistoryAllTimeAnswerText(benchmark::State& state) {
  ThreeYears data;
  for (auto _ : state) {
    auto text = json::to_compact(
        history(data.store, HistoryRange::AllTime, settings::CensorStyle::Initial, data.clock));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_HistoryAllTimeAnswerText)->Unit(benchmark::kMillisecond);

void BM_LoadStore(benchmark::State& state) {
  ThreeYears data;
  // The text is written once outside the loop, so only the parse is timed.
  const std::string text = store_file_text(data.store.store);
  for (auto _ : state) {
    auto read = store_from_text(text);
    benchmark::DoNotOptimize(read);
  }
  // Bytes processed is iterations times the text length, so the report shows load throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::stats
