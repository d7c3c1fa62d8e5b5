// From a spoken word to the beep on the speakers, end to end: speech fed in
// real time into a pipe-source microphone of a private PulseAudio server,
// the real microphone, transcription, pump and beep threads as a session
// runs them, and the beep found on the speakers' monitor. The model is a
// generated one of tiny.en's dimensions whose every decode says a listed
// word, so each burst of speech is one slip.
//
// Each session: 5 s of silence (the user has not spoken yet), then `kWords`
// bursts of speech 4 s apart. The first word of a session meets the
// session's first real decode; the later ones a decoding state that has
// decoded before. Each iteration runs a session without the decoder's
// priming and one with it, taking turns at going first, so both meet the
// same load. Counters (medians, ms; "unprimed_" for the sessions without):
//   first_* / later_*: word -> beep; of which wait (word -> start of the decode
//   that heard it), decode (its length) and after (decode end -> beep)
//   first_over_later: the first word's delay over the later words'
//   prime_ms: the priming decode, taken before the first word
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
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
  // `threads` 0 keeps the loop's own thread count; without `primed` the
  // decoder skips its priming, as it was before it had any.
  TimedDecoder(std::unique_ptr<tr::Decoder> inner, std::int32_t threads, bool primed,
               std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::vector<Span>> decodes,
               std::shared_ptr<std::vector<Span>> primes)
      : inner_(std::move(inner)),
        threads_(threads),
        primed_(primed),
        mutex_(std::move(mutex)),
        decodes_(std::move(decodes)),
        primes_(std::move(primes)) {}

  std::optional<std::vector<std::string>> decode(std::span<const float> samples,
                                                 std::int32_t n_threads, std::int32_t audio_ctx,
                                                 const tr::StopDeadline& stop) override {
    const auto start = Clock::now();
    auto out = inner_->decode(samples, threads_ ? threads_ : n_threads, audio_ctx, stop);
    const auto end = Clock::now();
    std::lock_guard lock(*mutex_);
    decodes_->push_back({start, end});
    return out;
  }

  void prime(std::int32_t n_threads, const tr::StopDeadline& stop) override {
    if (!primed_) return;
    const auto start = Clock::now();
    inner_->prime(threads_ ? threads_ : n_threads, stop);
    const auto end = Clock::now();
    std::lock_guard lock(*mutex_);
    primes_->push_back({start, end});
  }

 private:
  std::unique_ptr<tr::Decoder> inner_;
  std::int32_t threads_;
  bool primed_;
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

// Word -> beep figures of one kind of session; [0] the first word, [1] later ones.
struct Figures {
  std::vector<double> total[2], wait[2], decode[2], after[2], prime;
  int missed = 0;
};

void BM_WordToBeep(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(0));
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

  const auto silence_lead = std::vector<float>(kMicRate * 5, 0.0f);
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

  // [0]: sessions without priming, [1]: with it.
  Figures figures[2];
  const auto run_session = [&](bool primed, Figures& into) -> bool {
    auto mutex = std::make_shared<std::mutex>();
    auto decodes = std::make_shared<std::vector<Span>>();
    auto primes = std::make_shared<std::vector<Span>>();

    vx::testing::SourceRecorder monitor(server, vx::testing::monitor_of("speakers"), kMonitorRate);
    monitor.start();
    const Instant recording_from = Clock::now();

    auto context = tr::share_speech_context(tr::new_speech_context(model));
    if (!context) {
      state.SkipWithError("the model did not load");
      return false;
    }
    auto [audio_tx, audio_rx] = vx::channel::make_channel<tr::AudioChunk>();
    auto [messages_tx, messages_rx] = vx::channel::make_channel<tr::TranscriberMessage>();
    auto transcriber = tr::TranscriberThread::start(
        std::move(audio_rx), std::move(messages_tx), std::move(context), words,
        [threads, primed, mutex, decodes,
         primes](tr::SharedSpeechContext c) -> std::unique_ptr<tr::Decoder> {
          auto real = tr::WhisperDecoder::create(std::move(c));
          if (!real) return nullptr;
          return std::make_unique<TimedDecoder>(std::move(real), threads, primed, mutex, decodes,
                                                primes);
        });
    auto mic = vx::audio::start_mic_thread(std::nullopt, std::move(audio_tx), gain);
    if (!std::holds_alternative<vx::audio::MicCapture>(mic)) {
      state.SkipWithError("the microphone did not start");
      return false;
    }
    auto record = std::make_shared<vx::session::SessionRecord>();
    std::thread pump = vx::session::start_pump_thread({events,
                                                       std::move(messages_rx),
                                                       record,
                                                       steady->now(),
                                                       settings,
                                                       store,
                                                       words,
                                                       beep.requests(),
                                                       folder.path(),
                                                       steady,
                                                       vx::stats::system_clock(),
                                                       std::make_shared<std::atomic<bool>>(false),
                                                       {},
                                                       {}});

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
    transcriber.stop();
    transcriber.finished().wait();
    pump.join();
    const auto recording = monitor.stop();
    const auto beeps = onsets_ms(recording.samples, recording.rate);

    std::lock_guard lock(*mutex);
    for (const auto& p : *primes) into.prime.push_back(ms_between(p.start, p.end));
    // Each word's beep is the first sound on the speakers after it that no
    // earlier word took; the decode that heard it is the last one to end
    // before that sound, among those that began after the word.
    std::size_t next_beep = 0;
    for (int k = 0; k < kWords; ++k) {
      const double word_at = ms_between(recording_from, spoken[k]);
      while (next_beep < beeps.size() && beeps[next_beep] <= word_at) ++next_beep;
      const Span* heard = nullptr;
      const double beep_at = next_beep < beeps.size() ? beeps[next_beep++] : 0;
      for (const auto& d : *decodes) {
        if (beep_at > 0 && d.start > spoken[k] && ms_between(recording_from, d.end) <= beep_at + 5)
          heard = &d;
      }
      if (!heard) {
        std::fprintf(stderr, "%s session, word %d: no beep after a decode\n",
                     primed ? "primed" : "unprimed", k);
        ++into.missed;
        continue;
      }
      const int i = k == 0 ? 0 : 1;
      into.total[i].push_back(beep_at - word_at);
      into.wait[i].push_back(ms_between(spoken[k], heard->start));
      into.decode[i].push_back(ms_between(heard->start, heard->end));
      into.after[i].push_back(beep_at - ms_between(recording_from, heard->end));
    }
    return true;
  };

  bool primed_first = false;
  for (auto _ : state) {
    // The two kinds of session take turns, each going first every other time.
    primed_first = !primed_first;
    if (!run_session(primed_first, figures[primed_first ? 1 : 0])) break;
    if (!run_session(!primed_first, figures[primed_first ? 0 : 1])) break;
    const auto& first = figures[1].total[0];
    state.SetIterationTime(first.empty() ? 0 : first.back() / 1000.0);
  }
  done = true;
  idle_feeder.join();
  ::close(fd);

  for (int p = 0; p < 2; ++p) {
    const auto& f = figures[p];
    const std::string kind = p ? "" : "unprimed_";
    const char* names[2] = {"first", "later"};
    for (int i = 0; i < 2; ++i) {
      const std::string n = kind + names[i];
      state.counters[n + "_ms"] = median(f.total[i]);
      state.counters[n + "_wait_ms"] = median(f.wait[i]);
      state.counters[n + "_decode_ms"] = median(f.decode[i]);
      state.counters[n + "_after_ms"] = median(f.after[i]);
    }
    state.counters[kind + "first_over_later"] = median(f.total[0]) / median(f.total[1]);
    state.counters[kind + "missed"] = f.missed;
  }
  state.counters["prime_ms"] = median(figures[1].prime);
}
// threads 0: the loop's own count (all processors but one, up to 8), as the
// application decodes; 2: steadier on a machine that others keep busy, where
// ggml's spinning workers wait on each other's time slices.
BENCHMARK(BM_WordToBeep)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
