// stop_session on a long history: the application state as the setup hook
// builds it over a stats.json of many sessions, a private PulseAudio server
// whose pipe microphone the benchmark feeds, and a generated model that hears
// a listed word in every utterance. Each round starts a session, speaks until
// the slip arrives and stops at once, so every stop files the session and
// saves the whole store while the previous round's save may still run. The
// application is set up afresh from stats.json every few rounds, as at each
// launch, so the first stop after a launch (the first filing into the list
// as loaded) is among those measured.
// Arguments: sessions in stats.json, busy-loop processes per usable processor
// (each pinned to one of the processors the benchmark may use).
// Counters, in ms over all rounds: stop_* (median, max), first_stop_max (the
// first stop after each launch), snapshot_max (session_snapshot just before
// the stop), idle_stop_max (stop_session with no session, just after), the
// starts the sound server did not answer in time (tried again), and the
// 1-minute load average before and after the case.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/config.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "beep/pulse_output.h"
#include "channel/linger.h"
#include "session/session_fakes.h"
#include "settings/settings.h"
#include "stats/store.h"
#include "support/audio_analysis.h"
#include "support/busy_loops.h"
#include "support/long_history.h"
#include "support/pulse_server.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kLaunches = 5;
constexpr int kRoundsPerLaunch = 10;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double max_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

template <typename F>
double timed_ms(F&& f) {
  const auto from = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void BM_StopSession(benchmark::State& state) {
  vx::testing::PulseServer server;
  if (!server.started()) {
    state.SkipWithError(server.skip_reason().c_str());
    return;
  }
  server.add_null_sink("speakers", "Speakers");
  server.set_default_sink("speakers");
  const auto fifo = server.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  server.set_default_source("desk");

  vx::testing::TempFolder home;
  const fs::path data = home.path() / ".local/share/com.corvane.vexmoor";
  fs::create_directories(data);
  vx::session::testing::install_scripted_model(data, vx::settings::ModelSize::Tiny);
  std::ofstream(data / "settings.json") << R"({"model": "tiny"})";
  std::ofstream(data / "stats.json", std::ios::binary)
      << vx::stats::store_file_text(vx::testing::long_history(state.range(0)));

  auto sink = std::make_shared<vx::session::testing::CollectingSink>();
  const vx::shell::Config config = vx::app::build_app_context({}, {});
  const auto block = vx::testing::loud_s16_block(1600);
  auto slips = [&] {
    const auto events = sink->events();
    return std::count_if(events.begin(), events.end(),
                         [](const auto& e) { return e.name == "vx://slip"; });
  };

  std::vector<double> stops, firsts, snapshots, idle_stops;
  int start_failures = 0;
  const double load_before = load_average();
  std::optional<vx::testing::BusyLoops> busy;
  if (state.range(1) > 0) {
    busy.emplace(vx::testing::usable_cpus(), static_cast<int>(state.range(1)));
  }
  for (auto _ : state) {
    for (int launch = 0; launch < kLaunches; ++launch) {
      vx::shell::App app(config, sink);
      vx::app::testing::FakeWindow window;
      if (auto failed = vx::app::setup_app_with(app, vx::app::testing::home_at(home.path()), [] {
            return vx::beep::make_pulse_audio_system();
          })) {
        state.SkipWithError(failed->c_str());
        return;
      }
      auto call = [&](const char* name, const char* args = "{}") {
        return vx::app::testing::call(app, window, name, args);
      };
      for (int round = 0; round < kRoundsPerLaunch; ++round) {
        // A sound server starved by the loops may not answer a start in
        // time; the start is tried again, as the user would.
        auto started = call("start_session", R"({"name": ""})");
        for (int retry = 0; retry < 5 && !started.ok; ++retry) {
          ++start_failures;
          std::this_thread::sleep_for(1s);
          started = call("start_session", R"({"name": ""})");
        }
        if (!started.ok) {
          state.SkipWithError(("start_session: " + started.text).c_str());
          return;
        }
        const auto before = slips();
        bool slipped = false;
        for (int i = 0; i < 300 && !slipped; ++i) {
          vx::testing::PulseServer::feed_pipe(fifo, block);
          std::this_thread::sleep_for(100ms);
          slipped = slips() > before;
        }
        snapshots.push_back(timed_ms([&] { call("session_snapshot"); }));
        vx::app::testing::Outcome stopped;
        const double ms = timed_ms([&] { stopped = call("stop_session"); });
        if (!stopped.ok || !slipped) {
          state.SkipWithError("no slip or stop_session failed");
          return;
        }
        stops.push_back(ms);
        if (round == 0) firsts.push_back(ms);
        idle_stops.push_back(timed_ms([&] { call("stop_session"); }));
      }
      // As at the exit: the saves still running end before the state goes.
      vx::channel::wait_for_lingering(Clock::now() + 60s);
    }
  }
  busy.reset();
  state.counters["stop_median_ms"] = median(stops);
  state.counters["stop_max_ms"] = max_of(stops);
  state.counters["first_stop_max_ms"] = max_of(firsts);
  state.counters["snapshot_max_ms"] = max_of(snapshots);
  state.counters["idle_stop_max_ms"] = max_of(idle_stops);
  state.counters["rounds"] = static_cast<double>(stops.size());
  state.counters["start_failures"] = start_failures;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average();
}
BENCHMARK(BM_StopSession)
    ->ArgNames({"sessions", "loops_per_cpu"})
    ->Args({5'000, 0})
    ->Args({5'000, 2})
    ->Args({200'000, 0})
    ->Args({200'000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
