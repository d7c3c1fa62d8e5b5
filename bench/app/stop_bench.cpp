// stop_session on a long history: the application state as the setup hook
// builds it over a stats.json of many sessions, a private PulseAudio server
// whose pipe microphone the benchmark feeds, and a generated model that hears
// a listed word in every utterance. Each round starts a session, speaks until
// the slip arrives and stops at once, so every stop files the session and
// saves the whole store while the previous round's save may still run.
// Arguments: sessions in stats.json, busy-loop processes per usable processor.
// Counters: stop_* in ms (median, max over the rounds).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/config.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "beep/pulse_output.h"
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

constexpr int kRounds = 12;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
  vx::shell::App app(config, sink);
  vx::app::testing::FakeWindow window;
  if (auto failed = vx::app::setup_app_with(app, vx::app::testing::home_at(home.path()),
                                            [] { return vx::beep::make_pulse_audio_system(); })) {
    state.SkipWithError(failed->c_str());
    return;
  }
  auto call = [&](const char* name, const char* args = "{}") {
    return vx::app::testing::call(app, window, name, args);
  };

  const auto block = vx::testing::loud_s16_block(1600);
  std::vector<double> stops;
  vx::testing::BusyLoops busy(state.range(1) *
                              static_cast<long>(vx::testing::usable_cpus().size()));
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (auto started = call("start_session", R"({"name": ""})"); !started.ok) {
        state.SkipWithError(("start_session: " + started.text).c_str());
        return;
      }
      auto slips = [&] {
        const auto events = sink->events();
        return std::count_if(events.begin(), events.end(),
                             [](const auto& e) { return e.name == "vx://slip"; });
      };
      const auto before = slips();
      bool slipped = false;
      for (int i = 0; i < 300 && !slipped; ++i) {
        vx::testing::PulseServer::feed_pipe(fifo, block);
        std::this_thread::sleep_for(100ms);
        slipped = slips() > before;
      }
      const auto asked = Clock::now();
      const auto stopped = call("stop_session");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      if (!stopped.ok || !slipped) {
        state.SkipWithError("no slip or stop_session failed");
        return;
      }
      stops.push_back(ms);
    }
  }
  state.counters["stop_median_ms"] = median(stops);
  state.counters["stop_max_ms"] = *std::max_element(stops.begin(), stops.end());
}
BENCHMARK(BM_StopSession)
    ->Args({5'000, 0})
    ->Args({200'000, 0})
    ->Args({200'000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
