// start_session against a sound server that has stopped answering (SIGSTOP),
// on one processor shared with busy-loop processes, with a generated model of
// a real model's size. Three normal starts, each stopped at once, then three
// frozen starts in a row, then three normal starts again: each frozen start
// should answer within 2.5 s of a normal one (it waits 2 s for the server),
// which a decode left running by an earlier start or stop would slow. The
// normal starts on both sides make the yardstick hold while other work on
// the machine comes and goes.
// Arguments: busy-loop processes pinned to that processor; the model's size
// (0 tiny, 1 base, 2 small: about 490 MB).
// Counters (ms): normal_median_ms and normal_spread_ms (the slowest normal
// start over the fastest), frozen1_ms..frozen3_ms, worst_over_normal_ms (the
// slowest frozen start over the median normal one); 1 s after the last frozen
// answer, transcribe_threads left and resident_growth_mb since before the
// first start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/input_backend.h"
#include "session/commands.h"
#include "session/session_fakes.h"
#include "support/busy_loops.h"
#include "support/process_info.h"
#include "support/pulse_server.h"
#include "support/temp_folder.h"
#include "transcribe/transcriber.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace session = vx::session;

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void BM_FrozenStarts(benchmark::State& state) {
  vx::testing::PulseServer server;
  if (!server.started()) {
    state.SkipWithError(server.skip_reason().c_str());
    return;
  }
  server.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  server.set_default_source("desk");

  const auto size = static_cast<vx::settings::ModelSize>(state.range(1));
  vx::testing::TempFolder folder;
  session::testing::install_real_size_model(folder.path(), size);
  session::testing::TestEnv t(folder.path(), size);
  t.env.clock = std::make_shared<vx::transcribe::SteadyClock>();

  const int cpu = vx::testing::usable_cpus().back();
  const vx::testing::Pinned one({cpu});
  vx::testing::BusyLoops busy({cpu}, static_cast<int>(state.range(0)));
  const auto idle = vx::testing::own_resident_bytes();

  std::vector<double> normal;
  double frozen[3] = {};
  double threads_left = 0, growth_mb = 0;
  // As the application does for each command: a handle that saw the server
  // stall answers at once from then on.
  const auto start = [&](const char* name) {
    t.env.input_backend = vx::audio::system_input_backend();
    return session::start_session(t.env, name);
  };
  const auto normal_starts = [&] {
    for (int i = 0; i < 3; ++i) {
      const auto asked = Clock::now();
      const auto started = start("Normal");
      normal.push_back(ms_since(asked));
      if (!std::holds_alternative<session::SessionSnapshot>(started)) {
        state.SkipWithError(("normal start: " + session::testing::text_of(started)).c_str());
        return false;
      }
      (void)session::stop_session(t.env);
    }
    return true;
  };
  for (auto _ : state) {
    if (!normal_starts()) return;
    for (double& ms : frozen) {
      server.freeze();
      const auto asked = Clock::now();
      const auto answer = start("Frozen");
      ms = ms_since(asked);
      server.resume();
      (void)server.default_source();  // answered once the server has caught up
      if (!std::holds_alternative<std::string>(answer)) {
        state.SkipWithError("a frozen start succeeded");
        return;
      }
    }
    std::this_thread::sleep_for(1s);
    threads_left = static_cast<double>(vx::testing::threads_named("vexmoor-transcr"));
    growth_mb =
        (static_cast<double>(vx::testing::own_resident_bytes()) - static_cast<double>(idle)) /
        (1 << 20);
    if (!normal_starts()) return;
  }
  std::sort(normal.begin(), normal.end());
  const double median = (normal[normal.size() / 2 - 1] + normal[normal.size() / 2]) / 2;
  state.counters["normal_median_ms"] = median;
  state.counters["normal_spread_ms"] = normal.back() - normal.front();
  for (int i = 0; i < 3; ++i) state.counters["frozen" + std::to_string(i + 1) + "_ms"] = frozen[i];
  state.counters["worst_over_normal_ms"] = *std::max_element(frozen, frozen + 3) - median;
  state.counters["transcribe_threads"] = threads_left;
  state.counters["resident_growth_mb"] = growth_mb;
}
BENCHMARK(BM_FrozenStarts)
    ->Args({2, static_cast<int>(vx::settings::ModelSize::Small)})
    ->Args({2, static_cast<int>(vx::settings::ModelSize::Base)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
