// Start-up of the real window: time from the process's start to the page's
// first paint, and the resident memory of the program and its web processes
// once the page is idle. Runs the automation build under a private X server
// and PulseAudio server, driven by WebKitWebDriver.
//
// BM_StartupBesideBareWindow starts the program and a bare WebKitGTK window
// of the same engine choices showing the same page (bare_window.cpp) in
// turn, so that both meet the same load on the machine, and reports the
// medians of each and their ratio:
//   paint: process start -> first paint
//   nav_paint: navigation start -> first paint
//   html: navigation start -> the parser's start on index.html
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/webdriver.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using vx::testing::Json;

struct Start {
  double paint_ms = 0;      // process start -> first paint
  double nav_paint_ms = 0;  // navigation start -> first paint
  double html_ms = 0;       // navigation start -> first byte of the page
};

// Reads the page's paint and navigation entries; nothing (with `error` set)
// when the engine reported no paint.
std::optional<Start> read_start(vx::testing::WebDriverSession& session, std::string& error) {
  session.wait_for_page(20s);
  auto got = session.run(R"JS(
    const paint = () => performance.getEntriesByType('paint')
        .find((p) => p.name === 'first-contentful-paint' || p.name === 'first-paint');
    for (let i = 0; i < 100 && !paint(); i++) await new Promise((r) => setTimeout(r, 20));
    const process = await window.webkit.messageHandlers.vexmoor.postMessage(
        {cmd: 'test_process', args: {}});
    // The engine leaves the response times of a custom scheme at 0; the
    // parser starts on the document's first bytes.
    const t = performance.timing;
    return {origin: performance.timeOrigin, paint: paint()?.startTime ?? null, process,
            html: t.domLoading - t.navigationStart};
  )JS");
  if (got["paint"].is_null()) {
    error = "the engine reported no paint entry";
    return std::nullopt;
  }
  Start s;
  s.nav_paint_ms = got["paint"].get<double>();
  s.paint_ms =
      got["origin"].get<double>() + s.nav_paint_ms - got["process"]["startedAtMs"].get<double>();
  s.html_ms = got["html"].is_null() ? 0 : got["html"].get<double>();
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
    std::string error;
    auto start = read_start(session, error);
    if (!start) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Let the page settle before reading the memory.
    std::this_thread::sleep_for(3s);
    double app_bytes = 0, web_bytes = 0;
    auto processes = session.app_processes();
    for (std::size_t i = 0; i < processes.size(); ++i) {
      double rss = static_cast<double>(vx::testing::resident_bytes(processes[i]));
      (i == 0 ? app_bytes : web_bytes) += rss;
      pss_total += static_cast<double>(vx::testing::proportional_bytes(processes[i]));
    }
    state.SetIterationTime(start->paint_ms / 1000.0);
    paint_total += start->paint_ms;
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

void BM_StartupBesideBareWindow(benchmark::State& state) {
  vx::testing::WindowRig rig;
  if (!rig.skip_reason().empty()) {
    state.SkipWithError(rig.skip_reason().c_str());
    return;
  }
  std::vector<double> ours[3], bare[3];
  bool ours_first = false;
  for (auto _ : state) {
    // Which goes first alternates, so neither always runs on a cache the
    // other has just warmed.
    ours_first = !ours_first;
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_now = (turn == 0) == ours_first;
      vx::testing::TempFolder home;
      vx::testing::WebDriverSession session(ours_now ? VX_AUTOMATION_BINARY : VX_BARE_WINDOW_BINARY,
                                            rig.environment(home.path()));
      if (!session.started()) {
        state.SkipWithError(session.error().c_str());
        return;
      }
      std::string error;
      auto start = read_start(session, error);
      if (!start) {
        state.SkipWithError(error.c_str());
        return;
      }
      auto& into = ours_now ? ours : bare;
      into[0].push_back(start->paint_ms);
      into[1].push_back(start->nav_paint_ms);
      into[2].push_back(start->html_ms);
      if (ours_now) state.SetIterationTime(start->paint_ms / 1000.0);
    }
  }
  state.counters["paint_ms"] = median(ours[0]);
  state.counters["bare_paint_ms"] = median(bare[0]);
  state.counters["paint_ratio"] = median(ours[0]) / median(bare[0]);
  state.counters["nav_paint_ms"] = median(ours[1]);
  state.counters["bare_nav_paint_ms"] = median(bare[1]);
  state.counters["html_ms"] = median(ours[2]);
  state.counters["bare_html_ms"] = median(bare[2]);
}
BENCHMARK(BM_StartupBesideBareWindow)
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

}  // namespace
