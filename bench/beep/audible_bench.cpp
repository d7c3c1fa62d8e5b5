// The time from a play request to the beep being heard: the sound is recorded
// from the null sink's monitor, and the delay is counted in recorded samples
// from the request to the first loud one. The recording runs on the server's
// clock, so the figure holds the server's whole output path (and the
// recording's own buffering, some milliseconds, on top). VX_SOUND_SERVER
// chooses the server (tests/support/pulse_server.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "beep/beep.h"
#include "beep/pulse_output.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using vx::settings::Sound;

constexpr std::uint32_t kRate = 48000;

void BM_PlayRequestToSoundOnTheMonitor(benchmark::State& state) {
  vx::testing::PulseServer server;
  if (!server.started()) {
    state.SkipWithError(server.skip_reason().c_str());
    return;
  }
  server.add_null_sink("speakers", "Speakers");
  auto beep = vx::beep::start_beep_thread(vx::beep::make_pulse_audio_system());
  if (auto* error = std::get_if<vx::beep::BeepError>(&beep)) {
    state.SkipWithError(error->message.c_str());
    return;
  }
  auto& handle = std::get<vx::beep::BeepHandle>(beep);
  // The first play makes and caches the sound; it is not counted.
  handle.requests()->send(vx::beep::PlaySound{Sound::Censor, 0.5f, 1.0f});
  std::this_thread::sleep_for(800ms);

  std::vector<double> ms;
  for (auto _ : state) {
    vx::testing::SourceRecorder recorder(server, vx::testing::monitor_of("speakers"), kRate);
    recorder.start();
    // Running for a moment first, so that the request falls on a steady stream.
    recorder.wait_for(kRate / 10, 5s);
    const std::size_t at_request = recorder.captured();
    handle.requests()->send(vx::beep::PlaySound{Sound::Censor, 0.5f, 1.0f});
    recorder.wait_for(at_request + kRate / 2, 10s);
    const auto rec = recorder.stop();
    const auto from = rec.samples.begin() + static_cast<std::ptrdiff_t>(at_request);
    const auto loud =
        std::find_if(from, rec.samples.end(), [](float x) { return std::abs(x) > 0.1f; });
    if (loud == rec.samples.end()) {
      state.SkipWithError("the beep was not heard");
      break;
    }
    const double seconds = static_cast<double>(loud - from) / kRate;
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000.0);
    std::this_thread::sleep_for(600ms);  // the censor tone lasts 0.55 s
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
  }
  handle.stop_and_join();
}
BENCHMARK(BM_PlayRequestToSoundOnTheMonitor)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
