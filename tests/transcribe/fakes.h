// Test doubles for the transcription loop: a clock the test moves and a
// decoder that answers scripted lines and takes scripted time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcribe/decoder.h"
#include "transcribe/transcriber.h"

namespace vx::transcribe::testing {

// Starts at an arbitrary instant; optionally moves on by `tick` at every read,
// which lets a loop on a real channel make progress without real waiting.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Nanos tick = Nanos(0)) : tick_(tick.count()) {}
  Instant now() const override { return Instant(Nanos(ns_.fetch_add(tick_) + tick_)); }
  void advance(Nanos d) { ns_ += d.count(); }

 private:
  std::int64_t tick_;
  mutable std::atomic<std::int64_t> ns_{std::int64_t{1'000} * 1'000'000'000};
};

struct DecodeCall {
  std::size_t samples;
  std::int32_t n_threads;
  std::int32_t audio_ctx;
};

// Each decode takes `realtime_factor` x the audio's length on the fake clock
// and answers the next scripted reply, or `line` once the script is used up.
class FakeDecoder final : public Decoder {
 public:
  struct Reply {
    std::vector<std::string> segments;
    bool fail = false;
  };

  explicit FakeDecoder(FakeClock& clock) : clock_(clock) {}

  std::optional<std::vector<std::string>> decode(std::span<const float> samples,
                                                 std::int32_t n_threads, std::int32_t audio_ctx,
                                                 const StopDeadline&) override {
    if (during_decode) during_decode();
    std::lock_guard lock(mutex_);
    calls_.push_back({samples.size(), n_threads, audio_ctx});
    const double secs = static_cast<double>(samples.size()) / 16'000.0;
    clock_.advance(
        std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(secs * realtime_factor)));
    Reply reply{{line}};
    if (!script_.empty()) {
      reply = script_.front();
      script_.pop_front();
    }
    if (reply.fail) return std::nullopt;
    return reply.segments;
  }

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), replies.begin(), replies.end());
  }
  std::vector<DecodeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string line = " hello there";
  double realtime_factor = 0.0;
  // Runs at the start of every decode (set before the decoder is shared).
  std::function<void()> during_decode;

 private:
  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<DecodeCall> calls_;
};

// `ms` of audio at 16 kHz whose samples alternate between +amplitude and
// -amplitude.
inline std::vector<float> tone(float amplitude, std::chrono::milliseconds ms) {
  std::vector<float> s(static_cast<std::size_t>(ms.count()) * 16);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? -amplitude : amplitude;
  return s;
}

}  // namespace vx::transcribe::testing
