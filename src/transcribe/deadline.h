// How a stop reaches work that may be in the middle of a decode. The stopping
// side sets a deadline; the work stops at its next look, and a decode still
// running when the deadline passes gives up (whisper's abort callback reads it
// between the model's steps and, on the processor, between the chunks of each
// step). One thread sets it, others read it; lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace vx::transcribe {

class StopDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Asks for a stop; a decode in progress may still finish until `at`. A
  // second request keeps the earlier deadline.
  void request(Clock::time_point at) noexcept {
    const auto ns = at.time_since_epoch().count();
    auto current = at_.load();
    while (ns < current && !at_.compare_exchange_weak(current, ns)) {
    }
  }
  void request_within(Clock::duration grace) noexcept { request(Clock::now() + grace); }

  // True once a stop has been asked for.
  bool requested() const noexcept { return at_.load() != kNever; }
  // True once the deadline has been reached: a decode must give up.
  bool passed() const noexcept {
    const auto at = at_.load();
    return at != kNever && Clock::now().time_since_epoch().count() >= at;
  }

  // For whisper_full_params.abort_callback (ggml_abort_callback), with `data`
  // a const StopDeadline*: true ends the decode.
  static bool abort_callback(void* data) noexcept {
    return static_cast<const StopDeadline*>(data)->passed();
  }
  // The same for work whose result nobody waits for: true once a stop has
  // been asked for, without the grace. Like abort_callback it is safe on any
  // thread and stays true once true, as ggml's worker threads need.
  static bool abort_on_request_callback(void* data) noexcept {
    return static_cast<const StopDeadline*>(data)->requested();
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> at_{kNever};
};

}  // namespace vx::transcribe
