// The session pump "vexmoor-pump": turns the transcription thread's messages
// into the session's counts, beeps and page events, and files the session
// when its input ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "beep/beep.h"
#include "channel/channel.h"
#include "session/events.h"
#include "session/live.h"
#include "shell/events.h"
#include "stats/datetime.h"
#include "stats/store.h"
#include "transcribe/messages.h"
#include "transcribe/transcriber.h"
#include "words/words.h"

namespace vx::session {

// Everything one pump is given when it starts.
struct PumpJob {
  std::shared_ptr<shell::EventSink> events;
  channel::Receiver<transcribe::TranscriberMessage> messages;
  std::shared_ptr<SessionRecord> record;
  transcribe::Instant started;
  std::shared_ptr<const SharedSettings> settings;
  std::shared_ptr<stats::GuardedStore> store;
  std::shared_ptr<const words::WordListState> word_lists;
  std::optional<channel::Sender<beep::BeepRequest>> beep;
  std::filesystem::path data_folder;
  std::shared_ptr<const transcribe::Clock> clock;  // monotonic
  stats::Clock wall_clock;                         // for the session's end
  // Set once the session is filed, just before "vx://stopped".
  std::shared_ptr<std::atomic<bool>> ended;
  // Ready once the store holds what the session adds to it (nothing for a
  // session too short to file), before stats.json is saved.
  std::promise<void> filed;
  // Ready when the pump's work is done, "vx://stopped" emitted.
  std::promise<void> done;
};

// The pump's decisions, one message at a time; run_session_pump drives it
// from the channel.
class SessionPump {
 public:
  explicit SessionPump(PumpJob& job) : job_(job) {}

  // Handles one message; false when the loop must end (an Error).
  bool handle(const transcribe::TranscriberMessage& message);

  // Files the session (a slip, or 30 s or more), saves stats.json, and emits
  // "vx://stopped" whatever happened.
  void finish();

 private:
  void count_slip(const transcribe::SlipReport& report);

  PumpJob& job_;
  std::optional<transcribe::Instant> last_beep_;
};

// The thread body: returns when the transcription thread has gone or has
// reported an error, after filing.
void run_session_pump(PumpJob job);

// Starts run_session_pump on "vexmoor-pump". Throws std::system_error when
// the thread cannot be created.
std::thread start_pump_thread(PumpJob job);

// Whole seconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t whole_seconds_between(transcribe::Instant from, transcribe::Instant to);

}  // namespace vx::session
