// The session commands: start a listening session, stop it, watch it, and
// take a wrongly counted slip back. They run on the main thread, one at a
// time, and answer a snapshot of the session or one message for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "session/live.h"
#include "shell/shell.h"
#include "stats/datetime.h"
#include "stats/figures.h"

namespace vx::session {

inline constexpr std::string_view kAlreadyRunning = "A session is already running.";
inline constexpr std::string_view kModelMissing =
    "The speech model isn't downloaded yet \u2014 get it in Settings.";
inline constexpr std::string_view kNoSession = "No session is running.";
inline constexpr std::string_view kTranscriberNotStarted =
    "Could not start the transcription thread";

// The session as the page sees it. Field names are the JSON keys.
struct SessionSnapshot {
  std::string name;
  std::uint64_t elapsedSecs = 0;
  std::uint32_t total = 0;
  std::vector<stats::TopWord> top;
  bool listening = false;
  std::string device;
  float level = 0.0f;  // 0..1
  std::int64_t vsYesterday = 0;

  bool operator==(const SessionSnapshot&) const = default;
};

// A snapshot, or the one message the user is shown.
using SnapshotAnswer = std::variant<SessionSnapshot, std::string>;

json::Value write_session_snapshot(const SessionSnapshot& snapshot);

// Answers the request with the snapshot's JSON or rejects it with the message;
// with no snapshot at all the answer is null.
void respond_with_snapshot(shell::Request& request, const SnapshotAnswer& answer);
void respond_with_snapshot(shell::Request& request, const std::optional<SessionSnapshot>& answer);

// The running session's figures: the record's, the capture's device and
// level, slips against yesterday from the store. Locks the record, then the
// store; the caller may hold the session slot.
SessionSnapshot session_snapshot_of(const SessionEnv& env, const LiveSession& live);

// Stops a running microphone test, loads the chosen model, starts the
// transcription thread, the microphone and the pump, and puts the session in
// the slot. A session whose pipeline already ended by itself is cleared first.
SnapshotAnswer start_session(const SessionEnv& env, std::string_view name);

// Empties the slot, stops microphone, transcription and pump in that order
// (the pump files the session) and answers the final figures.
SnapshotAnswer stop_session(const SessionEnv& env);

// The running session's snapshot; nothing when none runs.
std::optional<SessionSnapshot> session_snapshot(const SessionEnv& env);

// Allows the phrase in the word lists and takes one slip of it off the
// running session.
SnapshotAnswer dismiss_slip(const SessionEnv& env, const std::string& phrase);

// A session whose pump ended by itself (the transcription thread failed) is
// over for the page: it is taken out of the slot and its threads are waited
// for. True when one was cleared.
bool clear_ended_session(SessionSlot& slot);

// "20240309-210500": the session id of a local start time.
std::string session_id(const stats::DateTime& started);
// "9:05 PM session": the name of a session started without one.
std::string default_session_name(const stats::DateTime& now);

}  // namespace vx::session
