/*
 * Runs a live session end to end against a private PulseAudio server, timing how long each spoken
 * word takes to come back as a beep. The constructor sets up four things: a null sink as speakers,
 * a float32 pipe microphone fed through a FIFO, the beep thread, and a generated tiny model. It
 * also starts an idle feeder thread that writes silence whenever no session is speaking. session()
 * wires the transcriber to a TimedDecoder, then starts the microphone thread and the pump, and
 * feeds words at real-time pace while holding feed_mutex_. It then stops everything and turns loud
 * onsets in the recorded monitor into beep instants. SessionRun::heard pairs each word with its
 * beep and the decode that led to it.
 */
#include "live_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/capture.h"
#include "beep/pulse_output.h"
#include "channel/channel.h"
#include "modelgen/modelgen.h"
#include "session/live.h"
#include "session/pump.h"
#include "stats/datetime.h"
#include "transcribe/speech.h"

namespace vx::bench {
namespace {

using namespace std::chrono_literals;
namespace tr = vx::transcribe;

// The pipe source's rate, and the sample rate that voice, silence and feed all assume.
constexpr std::uint32_t kMicRate = 16'000;
constexpr std::uint32_t kMonitorRate = 48'000;

// The real decoder, with the start and end of every decode noted.
class TimedDecoder final : public tr::Decoder {
 public:
  // Filled on the transcriber's thread and copied out by session() once that thread has finished,
  // hence the mutex.
  struct Log {
    std::mutex mutex;
    std::vector<Span> decodes, primes;
  };

  // `threads` 0 keeps the loop's own thread count; without `primed` the
  // decoder skips its priming, as it was before it had any.
  TimedDecoder(std::unique_ptr<tr::Decoder> inner, std::int32_t threads, bool primed,
               std::shared_ptr<Log> log)
      : inner_(std::move(inner)), threads_(threads), primed_(primed), log_(std::move(log)) {}

  // A span is logged even when the inner decode returns nullopt, so stopped decodes still show in
  // the timings.
  std::optional<std::vector<std::string>> decode(std::span<const float> samples,
                                                 std::int32_t n_threads, std::int32_t audio_ctx,
                                                 const tr::StopDeadline& stop) override {
    const std::int32_t threads = threads_ ? threads_ : n_threads;
    const auto start = Clock::now();
    auto out = inner_->decode(samples, threads, audio_ctx, stop);
    const auto end = Clock::now();
    std::lock_guard lock(log_->mutex);
    log_->decodes.push_back({start, end, threads});
    return out;
  }

  // Without priming this returns before calling the inner decoder, so no prime span is logged.
  void prime(std::int32_t n_threads, const tr::StopDeadline& stop) override {
    if (!primed_) return;
    const std::int32_t threads = threads_ ? threads_ : n_threads;
    const auto start = Clock::now();
    inner_->prime(threads, stop);
    const auto end = Clock::now();
    std::lock_guard lock(log_->mutex);
    log_->primes.push_back({start, end, threads});
  }

 private:
  std::unique_ptr<tr::Decoder> inner_;
  std::int32_t threads_;
  bool primed_;
  std::shared_ptr<Log> log_;
};

// The pump's events are discarded; only the beeps on the speakers are measured.
struct DropEvents final : vx::shell::EventSink {
  void emit(std::string_view, std::string) override {}
};

// Speech-like audio: a few harmonics under a syllable envelope.
std::vector<float> voice(double seconds) {
  // The envelope rises from 0 to 1 four times a second, so a 0.5 s word (8000 samples) holds two
  // syllables. Harmonics of 140 Hz at 1/h sum to at most about 2.08, so peaks stay under about
  // 0.63.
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
// `at` on; returns when the last block is written, or when `give_up` is set
// while the FIFO is full (a suspended source stops reading it).
void feed(int fd, const std::vector<float>& samples, Instant& at,
          const std::atomic<bool>* give_up = nullptr) {
  // 160 samples, i.e. 10 ms per block.
  constexpr std::size_t kBlock = kMicRate / 100;
  for (std::size_t i = 0; i < samples.size(); i += kBlock) {
    std::this_thread::sleep_until(at);
    const std::size_t n = std::min(kBlock, samples.size() - i);
    const auto* bytes = reinterpret_cast<const char*>(samples.data() + i);
    std::size_t left = n * sizeof(float);
    while (left > 0) {
      pollfd out{fd, POLLOUT, 0};
      // A 100 ms poll timeout only ends the feed when give_up is set; otherwise it keeps waiting
      // for room.
      if (::poll(&out, 1, 100) == 0) {
        if (give_up && *give_up) return;
        continue;
      }
      const ssize_t w = ::write(fd, bytes, left);
      // A failed or zero-length write abandons the rest of the samples without reporting it.
      if (w <= 0) return;
      bytes += w;
      left -= static_cast<std::size_t>(w);
    }
    // `at` is a reference, so consecutive feeds continue one timeline. A full block advances it by
    // 160 × 1,000,000 / 16,000 = 10,000 µs.
    at += std::chrono::microseconds(n * 1'000'000 / kMicRate);
  }
}

std::vector<float> silence(std::chrono::milliseconds length) {
  return std::vector<float>(static_cast<std::size_t>(length.count()) * kMicRate / 1000, 0.0f);
}

// Onsets of the sounds in a recording: the first 5 ms window that is loud
// after at least 300 ms of quiet.
std::vector<double> onsets_ms(const std::vector<float>& samples, std::uint32_t rate) {
  // At 48 kHz a window is 240 samples (5 ms), and 60 quiet windows make the 300 ms gap.
  const std::size_t window = rate / 200;
  const std::size_t quiet_needed = 60;
  std::vector<double> found;
  // Starting at the threshold lets a sound in the very first window count as an onset.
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

}  // namespace

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// An even count averages the two middle values, so {1, 2, 3, 4} gives 2.5. An empty vector gives
// 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Assumes spoken and beeps are both in time order. Each beep is consumed by at most one word.
std::vector<std::optional<Heard>> SessionRun::heard() const {
  std::vector<std::optional<Heard>> out;
  std::size_t next_beep = 0;
  for (const Instant word : spoken) {
    while (next_beep < beeps.size() && beeps[next_beep] <= word) ++next_beep;
    if (next_beep >= beeps.size()) {
      out.emplace_back();
      continue;
    }
    const Instant beep = beeps[next_beep++];
    const Span* by = nullptr;
    for (const auto& d : decodes) {
      // Keeps the last decode in log order that started after the word and ended no more than 5 ms
      // after the beep. Example: word at 0, decode 300–500 ms, beep at 520 ms gives {520, 300,
      // 200, 20}.
      if (d.start > word && ms_between(d.end, beep) >= -5) by = &d;
    }
    if (!by) {
      out.emplace_back();
      continue;
    }
    out.push_back(Heard{ms_between(word, beep), ms_between(word, by->start),
                        ms_between(by->start, by->end), ms_between(by->end, beep)});
  }
  return out;
}

// Each failure records error_ and returns, leaving the later members unset.
LiveRig::LiveRig() : server_(std::make_unique<testing::PulseServer>()) {
  if (!server_->started()) {
    error_ = server_->skip_reason();
    return;
  }
  server_->add_null_sink("speakers", "Speakers");
  server_->set_default_sink("speakers");
  // float32le matches the raw float bytes that feed writes.
  const std::string fifo = server_->add_pipe_source("mic", "Microphone", kMicRate, 1, "float32le");
  server_->set_default_source("mic");
  // Kept open for the whole run, so the source never sees its end.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "cannot open the microphone's FIFO";
    return;
  }
  auto started_beep = beep::start_beep_thread(beep::make_pulse_audio_system());
  if (!std::holds_alternative<beep::BeepHandle>(started_beep)) {
    error_ = "the beep thread did not start";
    return;
  }
  beep_.emplace(std::move(std::get<beep::BeepHandle>(started_beep)));

  model_ = folder_.path() / "ggml-tiny.en.bin";
  auto spec = modelgen::tiny_en_dimensions();
  spec.script = {" oh", " fuck"};
  modelgen::write_model(model_, spec);

  settings_ = std::make_shared<settings::SharedSettings>();
  store_ = std::make_shared<stats::GuardedStore>();
  words_ = std::make_shared<words::WordListState>(words::build_word_set(words::Overlay{}));
  gain_ = std::make_shared<std::atomic<std::uint32_t>>(100);

  // Holding feed_mutex_ per block keeps this thread from writing while session() holds the lock
  // for its speech. Passing done_ as give_up lets the thread exit even when the FIFO is full.
  idle_feeder_ = std::thread([this] {
    Instant at = Clock::now();
    const auto block = silence(10ms);
    while (!done_) {
      std::unique_lock lock(feed_mutex_);
      // After a session's own feed, carry on from now rather than catch up.
      if (at < Clock::now() - 50ms) at = Clock::now();
      if (quiet_feed_) feed(fd_, block, at, &done_);
    }
  });
}

// done_ is set before the join so the feeder stops waiting on a full FIFO. The descriptor is
// closed only after that thread has ended.
LiveRig::~LiveRig() {
  done_ = true;
  if (idle_feeder_.joinable()) idle_feeder_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Returns nullopt, with error_ set, when the model or the microphone fails to start. in_gap
// receives each word's index midway through the silence after it.
std::optional<SessionRun> LiveRig::session(int words, bool primed, std::int32_t threads,
                                           const std::function<void(int)>& in_gap) {
  auto log = std::make_shared<TimedDecoder::Log>();
  // Started first, so recording_from marks sample zero of the recording; the recorder's own
  // buffering shifts every onset by the same amount.
  testing::SourceRecorder monitor(*server_, testing::monitor_of("speakers"), kMonitorRate);
  monitor.start();
  const Instant recording_from = Clock::now();

  auto context = tr::share_speech_context(tr::new_speech_context(model_));
  if (!context) {
    error_ = "the model did not load";
    return std::nullopt;
  }
  auto [audio_tx, audio_rx] = channel::make_channel<tr::AudioChunk>();
  auto [messages_tx, messages_rx] = channel::make_channel<tr::TranscriberMessage>();
  auto transcriber = tr::TranscriberThread::start(
      std::move(audio_rx), std::move(messages_tx), std::move(context), words_,
      [threads, primed, log](tr::SharedSpeechContext c) -> std::unique_ptr<tr::Decoder> {
        auto real = tr::WhisperDecoder::create(std::move(c));
        if (!real) return nullptr;
        return std::make_unique<TimedDecoder>(std::move(real), threads, primed, log);
      });
  auto mic = audio::start_mic_thread(std::nullopt, std::move(audio_tx), gain_);
  if (!std::holds_alternative<audio::MicCapture>(mic)) {
    error_ = "the microphone did not start";
    return std::nullopt;
  }
  auto steady = std::make_shared<tr::SteadyClock>();
  auto record = std::make_shared<session::SessionRecord>();
  // Given the beep thread's request sender, so the beeps the pump plays reach the recorded
  // speakers' monitor.
  std::thread pump = session::start_pump_thread({std::make_shared<DropEvents>(),
                                                 std::move(messages_rx),
                                                 record,
                                                 steady->now(),
                                                 settings_,
                                                 store_,
                                                 words_,
                                                 beep_->requests(),
                                                 folder_.path(),
                                                 steady,
                                                 stats::system_clock(),
                                                 std::make_shared<std::atomic<bool>>(false),
                                                 {},
                                                 {}});
  transcriber.begin();

  // The session's speech, in real time after the idle feeder's silence.
  SessionRun run;
  {
    const auto word = voice(0.5);
    // With kWordEvery at 2 s, each half gap is 750 ms, so word onsets fall 2 s apart.
    const auto half_gap = silence(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      kWordEvery - std::chrono::milliseconds(500)) /
                                  2);
    std::unique_lock lock(feed_mutex_);
    quiet_feed_ = false;
    Instant at = Clock::now();
    feed(fd_, silence(kLead), at);
    for (int k = 0; k < words; ++k) {
      // The instant the word's first block is due to be written, taken before feed advances `at`.
      run.spoken.push_back(at);
      feed(fd_, word, at);
      feed(fd_, half_gap, at);
      if (in_gap) in_gap(k);
      feed(fd_, half_gap, at);
    }
    quiet_feed_ = true;
  }

  // The microphone stops first so no new audio arrives; the transcriber finishes before the pump
  // is joined. The monitor stops last so trailing beeps are recorded.
  audio::stop_mic_capture(std::get<audio::MicCapture>(std::move(mic)));
  transcriber.stop();
  transcriber.finished().wait();
  pump.join();
  const auto recording = monitor.stop();
  // Onsets in recording milliseconds become steady-clock instants, so heard() can compare them
  // with spoken and decode times.
  for (double ms : onsets_ms(recording.samples, recording.rate)) {
    run.beeps.push_back(recording_from + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double, std::milli>(ms)));
  }
  std::lock_guard lock(log->mutex);
  run.decodes = log->decodes;
  run.primes = log->primes;
  return run;
}

}  // namespace vx::bench
