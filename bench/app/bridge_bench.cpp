// The commands the page polls, timed in the page from the call to the
// answer through the real bridge: the automation build under a private X
// server and PulseAudio server, driven by WebKitWebDriver. Each command is
// called 200 times one after the other.
#include <benchmark/benchmark.h>

#include "app/webdriver.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using vx::testing::Json;

void BM_PolledCommands(benchmark::State& state) {
  vx::testing::WindowRig rig;
  if (!rig.skip_reason().empty()) {
    state.SkipWithError(rig.skip_reason().c_str());
    return;
  }
  // A microphone, so that the last round reads the level of a live capture.
  rig.pulse().add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  rig.pulse().set_default_source("desk");
  vx::testing::TempFolder home;
  vx::testing::WebDriverSession session(VX_AUTOMATION_BINARY, rig.environment(home.path()));
  if (!session.started()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  session.wait_for_page(20s);
  Json got;
  for (auto _ : state) {
    got = session.run(R"JS(
      const post = (cmd) => window.webkit.messageHandlers.vexmoor.postMessage({cmd, args: {}});
      const out = {};
      const rounds = [['mic_level', 'mic_level'], ['download_status', 'download_status'],
                      ['session_snapshot', 'session_snapshot'], ['mic_test_start', null],
                      ['mic_level', 'mic_level_during_test'], ['mic_test_stop', null]];
      for (const [cmd, label] of rounds) {
        if (!label) {
          await post(cmd);
          continue;
        }
        for (let i = 0; i < 20; i++) await post(cmd);  // warm up
        // The engine's clock ticks in whole milliseconds, finer than one call:
        // the 200 calls are timed in 20 runs of 10, each run giving its mean.
        const runs = [];
        const start = performance.now();
        for (let r = 0; r < 20; r++) {
          const t0 = performance.now();
          for (let i = 0; i < 10; i++) await post(cmd);
          runs.push((performance.now() - t0) / 10);
        }
        const total = performance.now() - start;
        runs.sort((a, b) => a - b);
        out[label] = {median: (runs[9] + runs[10]) / 2, mean: total / 200, slowest: runs[19]};
      }
      return out;
    )JS");
  }
  for (const char* cmd :
       {"mic_level", "download_status", "session_snapshot", "mic_level_during_test"}) {
    state.counters[std::string(cmd) + "_median_ms"] = got[cmd]["median"].get<double>();
    state.counters[std::string(cmd) + "_mean_ms"] = got[cmd]["mean"].get<double>();
    state.counters[std::string(cmd) + "_slowest_run_ms"] = got[cmd]["slowest"].get<double>();
  }
}
BENCHMARK(BM_PolledCommands)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
