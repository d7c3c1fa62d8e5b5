// Costs on the beep thread: synthesising a sound on its first use, the copy of
// a cached one, decoding a custom file, and the time from a play request to
// the stream's start on a PulseAudio null sink.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "beep/beep.h"
#include "beep/custom_sound.h"
#include "beep/pulse_output.h"
#include "beep/sounds.h"
#include "support/audio_analysis.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using vx::settings::Sound;

void BM_SynthesizeBellLongest(benchmark::State& state) {
  for (auto _ : state) {
    auto samples = vx::beep::synthesize_builtin_sound(Sound::Bell, 3.0f * 1.3f);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_SynthesizeBellLongest)->Unit(benchmark::kMillisecond);

void BM_SynthesizeCensor(benchmark::State& state) {
  for (auto _ : state) {
    auto samples = vx::beep::synthesize_builtin_sound(Sound::Censor, 0.55f);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_SynthesizeCensor)->Unit(benchmark::kMicrosecond);

void BM_CachedCensorCopy(benchmark::State& state) {
  vx::beep::SoundCache cache;
  for (auto _ : state) {
    auto samples = vx::beep::builtin_samples(cache, Sound::Censor, 1.0f);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_CachedCensorCopy)->Unit(benchmark::kMicrosecond);

// Decoding a 10 s stereo 44.1 kHz file, as save_settings waits for it.
void BM_DecodeCustom(benchmark::State& state, int format, const char* name) {
  const auto path = std::filesystem::temp_directory_path() / name;
  {
    auto mono = vx::testing::sine_wave(440.0, 10.0, 44100, 0.5f);
    std::vector<float> stereo;
    for (float s : mono) stereo.insert(stereo.end(), 2, s);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
      state.SkipWithError(sf_strerror(nullptr));
      return;
    }
    sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(mono.size()));
    sf_close(f);
  }
  for (auto _ : state) {
    auto clip = vx::beep::decode_custom_sound(path.string());
    if (!std::holds_alternative<vx::beep::CustomSoundClip>(clip)) {
      state.SkipWithError(std::get<vx::beep::BeepError>(clip).message.c_str());
      break;
    }
    benchmark::DoNotOptimize(&clip);
    state.counters["seconds"] =
        static_cast<double>(std::get<vx::beep::CustomSoundClip>(clip).samples.size()) / 44100.0;
  }
  std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_DecodeCustom, wav_pcm16_10s, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                  "vx-bench-10s.wav")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeCustom, mp3_10s, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
                  "vx-bench-10s.mp3")
    ->Unit(benchmark::kMillisecond);

// Play request to PulseAudio's "started" notification of the sound's stream,
// one play at a time on a null sink; the median is reported as median_ms.
void BM_PlayRequestToPlaybackStart(benchmark::State& state) {
  vx::testing::PulseServer server;
  if (!server.started()) {
    state.SkipWithError(server.skip_reason().c_str());
    return;
  }
  server.add_null_sink("speakers", "Speakers");

  struct Started {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  auto started = std::make_shared<Started>();
  vx::beep::PulseOptions options;
  options.on_playback_started = [started] {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(started->mutex);
      if (!started->at) started->at = now;
    }
    started->cv.notify_all();
  };
  auto beep = vx::beep::start_beep_thread(vx::beep::make_pulse_audio_system(std::move(options)));
  if (auto* error = std::get_if<vx::beep::BeepError>(&beep)) {
    state.SkipWithError(error->message.c_str());
    return;
  }
  auto& handle = std::get<vx::beep::BeepHandle>(beep);
  // The first play makes and caches the buffer; it is not counted.
  handle.requests()->send(vx::beep::PlaySound{Sound::Tick, 0.5f, 1.0f});
  std::this_thread::sleep_for(200ms);

  std::vector<double> ms;
  for (auto _ : state) {
    {
      std::lock_guard lock(started->mutex);
      started->at.reset();
    }
    const auto sent = std::chrono::steady_clock::now();
    handle.requests()->send(vx::beep::PlaySound{Sound::Tick, 0.5f, 1.0f});
    std::unique_lock lock(started->mutex);
    if (!started->cv.wait_for(lock, 5s, [&] { return started->at.has_value(); })) {
      state.SkipWithError("the sound never started");
      break;
    }
    const std::chrono::duration<double> took = *started->at - sent;
    lock.unlock();
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
    std::this_thread::sleep_for(80ms);  // let the tick end before the next one
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
  }
  handle.stop_and_join();
}
BENCHMARK(BM_PlayRequestToPlaybackStart)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
