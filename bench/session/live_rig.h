// A live session for the benchmarks, as the application runs one: a private
// PulseAudio server whose pipe-source microphone hears silence until the
// session speaks, the real microphone, transcription, pump and beep threads,
// and the beeps found on the speakers' monitor. The model is a generated one
// of tiny.en's dimensions whose every decode says a listed word, so each
// burst of speech is one slip.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "beep/beep.h"
#include "settings/shared.h"
#include "stats/store.h"
#include "support/pulse_server.h"
#include "support/temp_folder.h"
#include "transcribe/decoder.h"
#include "transcribe/transcriber.h"
#include "words/words.h"

namespace vx::bench {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

double ms_between(Instant from, Instant to);
double median(std::vector<double> v);

// One decode (or priming) and the thread count it ran with.
struct Span {
  Instant start, end;
  std::int32_t threads = 0;
};

// Word -> beep of one word: wait (word -> start of the decode that heard it),
// decode (its length) and after (decode end -> beep).
struct Heard {
  double total = 0, wait = 0, decode = 0, after = 0;
};

// What one session heard and did.
struct SessionRun {
  std::vector<Instant> spoken;  // each word's start
  std::vector<Instant> beeps;   // each beep's onset on the speakers
  std::vector<Span> decodes;
  std::vector<Span> primes;
  // Each word's beep is the first sound on the speakers after it that no
  // earlier word took; the decode that heard it is the last one to end
  // before that sound, among those that began after the word. Nothing for a
  // word without one.
  std::vector<std::optional<Heard>> heard() const;
};

class LiveRig {
 public:
  // 5 s of silence before the first word, as a user who has not spoken yet;
  // words of 0.5 s, 4 s apart.
  static constexpr auto kLead = std::chrono::seconds(5);
  static constexpr auto kWordEvery = std::chrono::seconds(4);

  LiveRig();
  ~LiveRig();
  LiveRig(const LiveRig&) = delete;
  LiveRig& operator=(const LiveRig&) = delete;

  // Empty when the rig is ready; otherwise why not.
  const std::string& error() const { return error_; }

  // One session of `words` words. `threads` 0 keeps the loop's own thread
  // count; without `primed` the decoder skips its priming. `in_gap(k)` runs
  // halfway through the silence after word k (from 0).
  // Nothing when the session could not start.
  std::optional<SessionRun> session(int words, bool primed, std::int32_t threads,
                                    const std::function<void(int)>& in_gap = nullptr);

 private:
  std::unique_ptr<testing::PulseServer> server_;
  int fd_ = -1;
  std::optional<beep::BeepHandle> beep_;
  testing::TempFolder folder_;
  std::filesystem::path model_;
  std::shared_ptr<settings::SharedSettings> settings_;
  std::shared_ptr<stats::GuardedStore> store_;
  std::shared_ptr<words::WordListState> words_;
  std::shared_ptr<std::atomic<std::uint32_t>> gain_;
  std::string error_;

  // Silence flows from the start, as a quiet room's microphone gives it.
  std::atomic<bool> quiet_feed_{true};
  std::atomic<bool> done_{false};
  std::mutex feed_mutex_;
  std::thread idle_feeder_;
};

}  // namespace vx::bench
