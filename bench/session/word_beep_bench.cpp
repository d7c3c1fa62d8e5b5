// From a spoken word to the beep on the speakers, end to end: speech fed in
// real time into a pipe-source microphone of a private PulseAudio server,
// the real microphone, transcription, pump and beep threads as a session
// runs them, and the beep found on the speakers' monitor. The model is a
// generated one of tiny.en's dimensions whose every decode says a listed
// word, so each burst of speech is one slip.
//
// Each iteration is one session: 1.5 s of silence, then `kWords` bursts of
// speech 4 s apart. The first word of a session meets the session's first
// decode; the later ones meet a decoding state that has decoded before.
// Counters (medians, ms):
//   first_* / later_*: word -> beep; of which wait (word -> start of the decode
//   that heard it), decode (its length) and after (decode end -> beep)
//   prime_ms: the decode that primes the session's decoding state, if any
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/capture.h"
#include "beep/beep.h"
#include "beep/pulse_output.h"
#include "channel/channel.h"
#include "modelgen/modelgen.h"
#include "session/live.h"
#include "session/pump.h"
#include "settings/shared.h"
#include "stats/datetime.h"
#include "stats/store.h"
#include "support/pulse_server.h"
#include "support/temp_folder.h"
#include "transcribe/decoder.h"
#include "transcribe/speech.h"
#include "transcribe/transcriber.h"
#include "words/words.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
namespace tr = vx::transcribe;

constexpr int kWords = 4;
constexpr std::uint32_t kMicRate = 16'000;
constexpr std::uint32_t kMonitorRate = 48'000;

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Span {
  Instant start, end;
};

// The real decoder, with the start and end of every decode noted.
class TimedDecoder final : public tr::Decoder {
 public:
  TimedDecoder(std::unique_ptr<tr::Decoder> inner, std::shared_ptr<std::mutex> mutex,
               std::shared_ptr<std::vector<Span>> decodes,
               std::shared_ptr<std::vector<Span>> primes)
      : inner_(std::move(inner)),
        mutex_(std::move(mutex)),
        decodes_(std::move(decodes)),
        primes_(std::move(primes)) {}

  std::optional<std::vector<std::string>> decode(std::span<const float> samples,
                                                 std::int32_t n_threads,
                                                 std::int32_t audio_ctx) override {
    const auto start = Clock::now();
    auto out = inner_->decode(samples, n_threads, audio_ctx);
    const auto end = Clock::now();
    std::lock_guard lock(*mutex_);
    decodes_->push_back({start, end});
    return out;
  }

 private:
  std::unique_ptr<tr::Decoder> inner_;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::vector<Span>> decodes_;
  std::shared_ptr<std::vector<Span>> primes_;
};

struct DropEvents final : vx::shell::EventSink {
  void emit(std::string_view, std::string) override {}
};

// Speech-like audio: a few harmonics under a syllable envelope.
std::vector<float> voice(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * kMicRate));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / kMicRate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t - M_PI / 2);
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * 140 * h * t) / h;
    s[i] = static_cast<float>(0.3 * envelope * v);
  }
  return s;
}

// Writes `samples` into the FIFO in 10 ms blocks at real-time pace from
// `from` on; returns when the last block is written.
void feed(int fd, const std::vector<float>& samples, Instant& at) {
  constexpr std::size_t kBlock = kMicRate / 100;
  for (std::size_t i = 0; i < samples.size(); i += kBlock) {
    std::this_thread::sleep_until(at);
    const std::size_t n = std::min(kBlock, samples.size() - i);
    const auto* bytes = reinterpret_cast<const char*>(samples.data() + i);
    std::size_t left = n * sizeof(float);
    while (left > 0) {
      const ssize_t w = ::write(fd, bytes, left);
      if (w <= 0) return;
      bytes += w;
      left -= static_cast<std::size_t>(w);
    }
    at += std::chrono::microseconds(n * 1'000'000 / kMicRate);
  }
}

// Onsets of the sounds in a recording: the first 5 ms window that is loud
// after at least 300 ms of quiet.
std::vector<double> onsets_ms(const std::vector<float>& samples, std::uint32_t rate) {
  const std::size_t window = rate / 200;
  const std::size_t quiet_needed = 60;
  std::vector<double> found;
  std::size_t quiet = quiet_needed;
  for (std::size_t i = 0; i + window <= samples.size(); i += window) {
    float peak = 0;
    for (std::size_t j = i; j < i + window; ++j) peak = std::max(peak, std::fabs(samples[j]));
    if (peak > 0.02f) {
      if (quiet >= quiet_needed) found.push_back(static_cast<double>(i) * 1000.0 / rate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

void BM_WordToBeep(benchmark::State& state) {
  vx::testing::PulseServer server;
  if (!server.started()) {
    state.SkipWithError(server.skip_reason().c_str());
    return;
  }
  server.add_null_sink("speakers", "Speakers");
  server.set_default_sink("speakers");
  const std::string fifo = server.add_pipe_source("mic", "Microphone", kMicRate, 1, "float32le");
  server.set_default_source("mic");
  // Keeps the FIFO open for the whole run, so the source never sees its end.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the microphone's FIFO");
    return;
  }

  auto started_beep = vx::beep::start_beep_thread(vx::beep::make_pulse_audio_system());
  if (!std::holds_alternative<vx::beep::BeepHandle>(started_beep)) {
    state.SkipWithError("the beep thread did not start");
    ::close(fd);
    return;
  }
  auto& beep = std::get<vx::beep::BeepHandle>(started_beep);

  vx::testing::TempFolder folder;
  const auto model = folder.path() / "ggml-tiny.en.bin";
  auto spec = vx::modelgen::tiny_en_dimensions();
  spec.script = {" oh", " fuck"};
  vx::modelgen::write_model(model, spec);

  auto settings = std::make_shared<vx::settings::SharedSettings>();
  auto store = std::make_shared<vx::stats::GuardedStore>();
  auto words =
      std::make_shared<vx::words::WordListState>(vx::words::build_word_set(vx::words::Overlay{}));
  auto gain = std::make_shared<std::atomic<std::uint32_t>>(100);
  auto events = std::make_shared<DropEvents>();
  auto steady = std::make_shared<tr::SteadyClock>();

  const auto silence_lead = std::vector<float>(kMicRate * 3 / 2, 0.0f);
  const auto word = voice(0.5);
  const auto gap = std::vector<float>(kMicRate * 7 / 2, 0.0f);

  // Silence flows from the start, as a quiet room's microphone gives it.
  std::atomic<bool> quiet_feed{true};
  std::atomic<bool> done{false};
  std::mutex feed_mutex;
  std::thread idle_feeder([&] {
    Instant at = Clock::now();
    const std::vector<float> block(kMicRate / 100, 0.0f);
    while (!done) {
      std::unique_lock lock(feed_mutex);
      // After the session's own feed, carry on from now rather than catch up.
      if (at < Clock::now() - 50ms) at = Clock::now();
      if (quiet_feed) feed(fd, block, at);
    }
  });

  std::vector<double> total[2], wait[2], decode[2], after[2], prime;
  int missed = 0;
  for (auto _ : state) {
    auto mutex = std::make_shared<std::mutex>();
    auto decodes = std::make_shared<std::vector<Span>>();
    auto primes = std::make_shared<std::vector<Span>>();

    vx::testing::SourceRecorder monitor(server, vx::testing::monitor_of("speakers"), kMonitorRate);
    monitor.start();
    const Instant recording_from = Clock::now();

    auto context = tr::share_speech_context(tr::new_speech_context(model));
    if (!context) {
      state.SkipWithError("the model did not load");
      break;
    }
    auto [audio_tx, audio_rx] = vx::channel::make_channel<tr::AudioChunk>();
    auto [messages_tx, messages_rx] = vx::channel::make_channel<tr::TranscriberMessage>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    tr::DecoderFactory factory = [context = std::move(context), mutex, decodes,
                                  primes]() mutable -> std::unique_ptr<tr::Decoder> {
      auto real = tr::WhisperDecoder::create(std::move(context));
      if (!real) return nullptr;
      return std::make_unique<TimedDecoder>(std::move(real), mutex, decodes, primes);
    };
    std::thread transcriber([audio_rx = std::move(audio_rx), messages_tx = std::move(messages_tx),
                             factory = std::move(factory), words, stop, steady]() mutable {
      tr::run_transcriber_with(std::move(audio_rx), std::move(messages_tx), std::move(factory),
                               words, stop, *steady);
    });
    auto mic = vx::audio::start_mic_thread(std::nullopt, std::move(audio_tx), gain);
    if (!std::holds_alternative<vx::audio::MicCapture>(mic)) {
      stop->store(true);
      transcriber.join();
      state.SkipWithError("the microphone did not start");
      break;
    }
    auto record = std::make_shared<vx::session::SessionRecord>();
    std::thread pump = vx::session::start_pump_thread(
        {events, std::move(messages_rx), record, steady->now(), settings, store, words,
         beep.requests(), folder.path(), steady, vx::stats::system_clock(),
         std::make_shared<std::atomic<bool>>(false)});

    // The session's speech, in real time after the idle feeder's silence.
    std::vector<Instant> spoken;
    {
      std::unique_lock lock(feed_mutex);
      quiet_feed = false;
      Instant at = Clock::now();
      feed(fd, silence_lead, at);
      for (int k = 0; k < kWords; ++k) {
        spoken.push_back(at);
        feed(fd, word, at);
        feed(fd, gap, at);
      }
      quiet_feed = true;
    }

    vx::audio::stop_mic_capture(std::get<vx::audio::MicCapture>(std::move(mic)));
    stop->store(true);
    transcriber.join();
    pump.join();
    const auto recording = monitor.stop();
    const auto beeps = onsets_ms(recording.samples, recording.rate);

    std::lock_guard lock(*mutex);
    for (const auto& p : *primes) prime.push_back(ms_between(p.start, p.end));
    for (int k = 0; k < kWords; ++k) {
      const double word_at = ms_between(recording_from, spoken[k]);
      const double next_at = k + 1 < kWords ? ms_between(recording_from, spoken[k + 1]) : 1e12;
      auto beep_it = std::find_if(beeps.begin(), beeps.end(),
                                  [&](double b) { return b > word_at && b < next_at; });
      auto heard = std::find_if(decodes->begin(), decodes->end(),
                                [&](const Span& d) { return d.start > spoken[k]; });
      if (beep_it == beeps.end() || heard == decodes->end()) {
        ++missed;
        continue;
      }
      const int i = k == 0 ? 0 : 1;
      total[i].push_back(*beep_it - word_at);
      wait[i].push_back(ms_between(spoken[k], heard->start));
      decode[i].push_back(ms_between(heard->start, heard->end));
      after[i].push_back(*beep_it - ms_between(recording_from, heard->end));
    }
    state.SetIterationTime(total[0].empty() ? 0 : total[0].back() / 1000.0);
  }
  done = true;
  idle_feeder.join();
  ::close(fd);

  const char* names[2] = {"first", "later"};
  for (int i = 0; i < 2; ++i) {
    const std::string n = names[i];
    state.counters[n + "_ms"] = median(total[i]);
    state.counters[n + "_wait_ms"] = median(wait[i]);
    state.counters[n + "_decode_ms"] = median(decode[i]);
    state.counters[n + "_after_ms"] = median(after[i]);
  }
  state.counters["first_over_later"] = median(total[0]) / median(total[1]);
  if (!total[0].empty()) {
    state.counters["first_min_ms"] = *std::min_element(total[0].begin(), total[0].end());
    state.counters["first_max_ms"] = *std::max_element(total[0].begin(), total[0].end());
  }
  state.counters["prime_ms"] = median(prime);
  state.counters["missed"] = missed;
}
BENCHMARK(BM_WordToBeep)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
