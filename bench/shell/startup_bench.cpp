// Start-up of the real window: time from the process's start to the page's
// first paint, and the resident memory of the program and its web processes
// once the page is idle. Runs the automation build under a private X server
// and PulseAudio server, driven by WebKitWebDriver.
#include <benchmark/benchmark.h>

#include <thread>

#include "app/webdriver.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using vx::testing::Json;

void BM_WindowStartup(benchmark::State& state) {
  vx::testing::WindowRig rig;
  if (!rig.skip_reason().empty()) {
    state.SkipWithError(rig.skip_reason().c_str());
    return;
  }
  double paint_total = 0, app_total = 0, web_total = 0, pss_total = 0;
  int runs = 0;
  for (auto _ : state) {
    vx::testing::TempFolder home;
    vx::testing::WebDriverSession session(VX_AUTOMATION_BINARY, rig.environment(home.path()));
    if (!session.started()) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    session.wait_for_page(20s);
    auto got = session.run(R"JS(
      const paint = () => performance.getEntriesByType('paint')
          .find((p) => p.name === 'first-contentful-paint' || p.name === 'first-paint');
      for (let i = 0; i < 100 && !paint(); i++) await new Promise((r) => setTimeout(r, 20));
      const process = await window.webkit.messageHandlers.vexmoor.postMessage(
          {cmd: 'test_process', args: {}});
      return {origin: performance.timeOrigin, paint: paint()?.startTime ?? null, process};
    )JS");
    if (got["paint"].is_null()) {
      state.SkipWithError("the engine reported no paint entry");
      return;
    }
    double first_paint = got["origin"].get<double>() + got["paint"].get<double>() -
                         got["process"]["startedAtMs"].get<double>();
    // Let the page settle before reading the memory.
    std::this_thread::sleep_for(3s);
    double app_bytes = 0, web_bytes = 0;
    auto processes = session.app_processes();
    for (std::size_t i = 0; i < processes.size(); ++i) {
      double rss = static_cast<double>(vx::testing::resident_bytes(processes[i]));
      (i == 0 ? app_bytes : web_bytes) += rss;
      pss_total += static_cast<double>(vx::testing::proportional_bytes(processes[i]));
    }
    state.SetIterationTime(first_paint / 1000.0);
    paint_total += first_paint;
    app_total += app_bytes;
    web_total += web_bytes;
    ++runs;
  }
  state.counters["first_paint_ms"] = paint_total / runs;
  state.counters["app_rss_MB"] = app_total / runs / 1e6;
  state.counters["web_processes_rss_MB"] = web_total / runs / 1e6;
  state.counters["total_rss_MB"] = (app_total + web_total) / runs / 1e6;
  state.counters["total_pss_MB"] = pss_total / runs / 1e6;
}
BENCHMARK(BM_WindowStartup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
