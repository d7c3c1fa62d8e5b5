#include "session/pump.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel/linger.h"
#include "stats/figures.h"

namespace vx::session {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The cooldown as a duration; a value too large for the clock never ends.
transcribe::Nanos cooldown_of(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
}

}  // namespace

std::uint64_t whole_seconds_between(transcribe::Instant from, transcribe::Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

bool SessionPump::handle(const transcribe::TranscriberMessage& message) {
  using Message = transcribe::TranscriberMessage;
  return std::visit(
      Overloaded{
          [&](const Message::Interim& m) {
            emit_transcript(*job_.events,
                            {transcript_segments(m.text, *job_.word_lists), std::nullopt});
            return true;
          },
          [&](const Message::Committed& m) {
            emit_transcript(*job_.events, {std::vector<TranscriptSegment>{},
                                           transcript_segments(m.text, *job_.word_lists)});
            return true;
          },
          [&](const Message::Slip& m) {
            count_slip(m.report);
            return true;
          },
          [&](const Message::Error& m) {
            emit_error(*job_.events, m.message);
            return false;
          },
      },
      message.value);
}

void SessionPump::count_slip(const transcribe::SlipReport& report) {
  const auto& hit = report.hit;
  // One reading serves every count of the message.
  const std::uint32_t offset =
      stats::saturate_u32(whole_seconds_between(job_.started, job_.clock->now()));

  std::uint32_t total = 0;
  std::vector<stats::TopWord> top;
  {
    std::unique_lock record(job_.record->mutex);
    auto& s = job_.record->session;
    const std::uint64_t times = std::max<std::uint64_t>(report.count, 1);
    for (std::uint64_t i = 0; i < times; ++i) {
      ++s.counts[hit.phrase];
      s.slip_offsets.push_back(offset);
    }
    total = stats::saturate_u32(stats::session_slips(s));
    std::shared_lock settings(job_.settings->mutex);
    top = stats::top_words(s.counts, job_.settings->value.censor);
    record.unlock();
  }

  settings::Settings current;
  {
    std::shared_lock settings(job_.settings->mutex);
    current = job_.settings->value;
  }

  const auto now = job_.clock->now();
  if (!last_beep_ || now - *last_beep_ >= cooldown_of(current.beepCooldownMs)) {
    if (job_.beep) {
      (void)job_.beep->send(beep::PlaySound{current.sound, current.volume, current.beepLength});
    }
    last_beep_ = now;
  }

  emit_slip(*job_.events, {hit.censored, hit.tier, hit.phrase, total, std::move(top)});
}

void SessionPump::finish() {
  stats::Session copy;
  {
    std::lock_guard record(job_.record->mutex);
    auto& s = job_.record->session;
    s.ended = stats::local_datetime(job_.wall_clock());
    s.listened_secs = whole_seconds_between(job_.started, job_.clock->now());
    copy = s;
  }

  // Once the stop has been answered the user counts on the session being
  // saved: the process waits for this save before it exits.
  std::promise<void> saved;
  std::optional<std::uint64_t> change;
  stats::Store filed;
  {
    // Held for the append and a copy of the store (a pointer per block), so
    // for the same short while however long the history.
    std::lock_guard store(job_.store->mutex);
    if (stats::worth_filing(copy)) {
      job_.store->store.sessions.push_back(std::move(copy));
      channel::finish_before_exit(saved.get_future().share(), "saving stats.json");
      change = ++job_.store->changes;
      filed = job_.store->store;
    }
    // Under the store mutex, so that whoever holds it sees the session in the
    // store exactly when this is ready.
    job_.filed.set_value();
  }
  std::optional<stats::SaveError> failed;
  if (change) {
    // A later change overtaking this one is saved by its own writer.
    failed = stats::save_store_change(*job_.store, job_.data_folder, filed, *change, true);
  }
  saved.set_value();
  if (failed) emit_error(*job_.events, stats::filing_failure_text(*failed));

  if (job_.ended) job_.ended->store(true);
  emit_stopped(*job_.events);
}

void run_session_pump(PumpJob job) {
  SessionPump pump(job);
  while (auto message = job.messages.recv()) {
    if (!pump.handle(*message)) break;
  }
  pump.finish();
  job.done.set_value();
}

std::thread start_pump_thread(PumpJob job) {
  return std::thread([job = std::move(job)]() mutable {
    pthread_setname_np(pthread_self(), "vexmoor-pump");
    run_session_pump(std::move(job));
  });
}

}  // namespace vx::session
