/*
 * Carries out the session commands (start, stop, poll and dismissing a slip), each answering with
 * a SessionSnapshot or a message. The SessionSlot holds at most one LiveSession under its mutex; a
 * session leaves it through take_session and is stopped only after that lock is released.
 * Snapshots read the session record under its own mutex and the stored sessions under the store
 * mutex, taking the record lock first, and read the censor style under a shared settings lock.
 * start_session starts the transcriber, the microphone and the pump in that order and stops the
 * parts already started when a later one fails.
 */
#include "session/commands.h"

#include <cstdio>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "model/model.h"
#include "session/pump.h"
#include "stats/commands.h"
#include "transcribe/speech.h"
#include "words/wordlist.h"

namespace vx::session {

namespace {

settings::CensorStyle censor_in_force(const SessionEnv& env) {
  std::shared_lock lock(env.settings->mutex);
  return env.settings->value.censor;
}

// Takes the session out of the slot, leaving the slot empty.
std::optional<LiveSession> take_session(SessionSlot& slot) {
  std::optional<LiveSession> taken;
  if (slot.live) {
    // Resetting after the move matters: a moved-from optional still holds a value, so the slot
    // would not read as empty.
    taken.emplace(std::move(*slot.live));
    slot.live.reset();
  }
  return taken;
}

}  // namespace

json::Value write_session_snapshot(const SessionSnapshot& s) {
  json::Value v = json::Value::object();
  v["name"] = s.name;
  v["elapsedSecs"] = s.elapsedSecs;
  v["total"] = s.total;
  stats::write_top_words_field(v, "top", s.top);
  v["listening"] = s.listening;
  v["device"] = s.device;
  v["level"] = json::float_value(s.level);
  v["vsYesterday"] = s.vsYesterday;
  return v;
}

// A snapshot resolves the request; a message string rejects it.
void respond_with_snapshot(shell::Request& request, const SnapshotAnswer& answer) {
  if (const auto* snapshot = std::get_if<SessionSnapshot>(&answer)) {
    request.resolve(write_session_snapshot(*snapshot));
  } else {
    request.reject(std::get<std::string>(answer));
  }
}

void respond_with_snapshot(shell::Request& request, const std::optional<SessionSnapshot>& answer) {
  // No session resolves to JSON null rather than an error.
  request.resolve(answer ? write_session_snapshot(*answer) : json::Value(nullptr));
}

std::string session_id(const stats::DateTime& started) {
  const auto f = stats::local_fields(started);
  char text[48];
  // Local time: four-digit year, two-digit month and day, a dash, then two-digit hour, minute and
  // second.
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(f.date.year()),
                static_cast<unsigned>(f.date.month()), static_cast<unsigned>(f.date.day()), f.hour,
                f.minute, f.second);
  return text;
}

std::string default_session_name(const stats::DateTime& now) {
  // Spelled out rather than strftime's %p, which follows the process locale.
  const auto f = stats::local_fields(now);
  // Hour 0 reads as 12 AM; hour 13 at minute 5 gives "1:05 PM session".
  const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d %s session", hour12, f.minute,
                f.hour < 12 ? "AM" : "PM");
  return text;
}

SessionSnapshot session_snapshot_of(const SessionEnv& env, const LiveSession& live) {
  SessionSnapshot snap;
  // The record lock is held for the whole snapshot and the store lock is taken while it is held.
  std::unique_lock record(live.record->mutex);
  const auto& s = live.record->session;
  const auto censor = censor_in_force(env);
  snap.name = s.name;
  snap.elapsedSecs = whole_seconds_between(live.started, env.clock->now());
  snap.total = stats::saturate_u32(stats::session_slips(s));
  snap.top = stats::top_words(s.counts, censor);
  if (live.mic) {
    snap.device = live.mic->device;
    // The level is read as thousandths: a stored 250 becomes 0.25.
    if (live.mic->level) snap.level = static_cast<float>(live.mic->level->load()) / 1000.0f;
  }
  std::unique_lock store(env.store->mutex);
  snap.vsYesterday = stats::slips_vs_yesterday(env.store->store.sessions, env.wall_clock);
  snap.listening = true;
  record.unlock();
  store.unlock();
  return snap;
}

bool clear_ended_session(SessionSlot& slot) {
  std::optional<LiveSession> ended = [&] {
    std::lock_guard lock(slot.mutex);
    return slot.live && slot.live->ended() ? take_session(slot) : std::nullopt;
  }();
  if (!ended) return false;
  // Runs after the slot lock is released, so other commands can use the slot meanwhile.
  ended->stop();
  return true;
}

SnapshotAnswer start_session(const SessionEnv& env, std::string_view name) {
  // The page treats a pipeline that failed as ended, so such a session does
  // not block a new one.
  clear_ended_session(*env.session);
  {
    std::lock_guard lock(env.session->mutex);
    if (env.session->live) return std::string(kAlreadyRunning);
  }

  // Any microphone test is stopped before the session opens its own capture.
  audio::mic_test_stop(*env.mic_test);

  std::optional<std::string> device;
  settings::ModelSize size;
  {
    std::shared_lock lock(env.settings->mutex);
    device = env.settings->value.inputDevice;
    size = env.settings->value.model;
  }

  // Also refuses a file that exists but is not longer than its minimum size.
  if (!model::is_model_installed(env.data_folder, size)) return std::string(kModelMissing);
  const auto model_path = model::model_path(env.data_folder, size);

  std::string session_name(stats::trim_white_space(name));
  if (session_name.empty()) {
    // A name of only white space falls back to the clock time, such as "9:05 AM session".
    session_name = default_session_name(stats::local_datetime(env.wall_clock()));
  }

  // Audio chunks go from the microphone to the transcriber, and its messages go to the pump.
  auto [audio_tx, audio_rx] = channel::make_channel<audio::AudioChunk>();
  auto [messages_tx, messages_rx] = channel::make_channel<transcribe::TranscriberMessage>();

  auto context = transcribe::new_speech_context(model_path);
  if (!context) {
    return "Could not load the speech model at " + model::display_path(model_path) +
           ". Re-download it in Settings.";
  }

  transcribe::TranscriberThread transcriber;
  try {
    // Started but not begun: it makes no decoder until begin is called.
    transcriber = transcribe::TranscriberThread::start(
        std::move(audio_rx), std::move(messages_tx),
        transcribe::share_speech_context(std::move(context)), env.word_lists, env.make_decoder);
  } catch (const std::system_error&) {
    return std::string(kTranscriberNotStarted);
  }

  auto started_mic =
      audio::start_mic_thread(device, std::move(audio_tx), env.input_gain, env.input_backend);
  if (auto* error = std::get_if<audio::MicError>(&started_mic)) {
    // Not begun yet: the thread ends without making its decoder, and frees
    // the model as it goes.
    transcriber.stop();
    return error->message;
  }

  auto record = std::make_shared<SessionRecord>();
  const auto started_at = stats::local_datetime(env.wall_clock());
  record->session.id = session_id(started_at);
  record->session.name = std::move(session_name);
  record->session.started = started_at;

  // Elapsed time uses the session clock; the id and name use local wall-clock time.
  const auto started = env.clock->now();

  auto pump_ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> pump_filed, pump_done;
  std::shared_future<void> filed = pump_filed.get_future().share();
  std::shared_future<void> done = pump_done.get_future().share();
  std::thread pump;
  try {
    pump = start_pump_thread({env.events, std::move(messages_rx), record, started, env.settings,
                              env.store, env.word_lists, env.beep, env.data_folder, env.clock,
                              env.wall_clock, pump_ended, std::move(pump_filed),
                              std::move(pump_done)});
  } catch (const std::system_error& e) {
    // The microphone started, so the variant holds a MicCapture; stopping it closes the
    // transcriber's audio input.
    audio::stop_mic_capture(std::get<audio::MicCapture>(std::move(started_mic)));
    // Its audio input has closed, so it ends by itself: no need to wait.
    transcriber.stop(transcribe::kStopGrace, transcribe::Nanos(0));
    return e.code().message();
  }
  // Everything has started: the decoder may now be made and primed.
  transcriber.begin();

  LiveSession live;
  live.mic = std::get<audio::MicCapture>(std::move(started_mic));
  live.started = started;
  live.record = std::move(record);
  live.transcriber = std::move(transcriber);
  live.pump = std::move(pump);
  live.pump_ended = std::move(pump_ended);
  live.pump_filed = std::move(filed);
  live.pump_done = std::move(done);

  auto snapshot = session_snapshot_of(env, live);
  {
    std::lock_guard lock(env.session->mutex);
    env.session->live.emplace(std::move(live));
  }
  return snapshot;
}

SnapshotAnswer stop_session(const SessionEnv& env) {
  std::optional<LiveSession> live = [&] {
    std::lock_guard lock(env.session->mutex);
    return take_session(*env.session);
  }();
  if (!live) return std::string(kNoSession);

  live->stop();

  // Copied under the record lock, so the rest of the answer is built without holding it.
  stats::Session copy;
  {
    std::lock_guard record(live->record->mutex);
    copy = live->record->session;
  }
  const auto censor = censor_in_force(env);

  SessionSnapshot snap;
  snap.name = copy.name;
  snap.total = stats::saturate_u32(stats::session_slips(copy));
  snap.top = stats::top_words(copy.counts, censor);
  snap.elapsedSecs = whole_seconds_between(live->started, env.clock->now());
  // A pump still on its way (a machine too busy to run it within the stop's
  // bound) files the session after this answer: it counts as filed already.
  if (!copy.ended) copy.listened_secs = snap.elapsedSecs;
  {
    std::lock_guard store(env.store->mutex);
    // When the pump has not filed the session yet and it would be filed, the copy is counted with
    // the stored sessions.
    const bool pending = !live->filed() && stats::worth_filing(copy);
    snap.vsYesterday = stats::slips_vs_yesterday(env.store->store.sessions, env.wall_clock,
                                                 pending ? &copy : nullptr);
  }
  snap.listening = false;
  return snap;
}

std::optional<SessionSnapshot> session_snapshot(const SessionEnv& env) {
  clear_ended_session(*env.session);
  std::lock_guard lock(env.session->mutex);
  if (!env.session->live) return std::nullopt;
  return session_snapshot_of(env, *env.session->live);
}

SnapshotAnswer dismiss_slip(const SessionEnv& env, const std::string& phrase) {
  // The phrase is allowed first; on failure its message returns before any count changes.
  if (auto error = words::allow_dismissed_phrase(*env.word_lists, env.data_folder, phrase)) {
    return *error;
  }
  clear_ended_session(*env.session);
  std::lock_guard lock(env.session->mutex);
  if (!env.session->live) return std::string(kNoSession);
  const LiveSession& live = *env.session->live;
  {
    std::lock_guard record(live.record->mutex);
    auto& s = live.record->session;
    if (auto it = s.counts.find(phrase); it != s.counts.end()) {
      // A count of 1 erases the entry instead of leaving a zero.
      if (it->second >= 2) {
        --it->second;
      } else {
        s.counts.erase(it);
      }
      // Offsets do not say which word they belong to: the latest goes.
      if (!s.slip_offsets.empty()) s.slip_offsets.pop_back();
    }
  }
  return session_snapshot_of(env, live);
}

}  // namespace vx::session
