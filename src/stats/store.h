// The filed sessions and stats.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "stats/datetime.h"

namespace vx::stats {

inline constexpr std::string_view kStatsFileName = "stats.json";

// One finished listening session as filed.
struct Session {
  std::string id;    // local start time as "%Y%m%d-%H%M%S"
  std::string name;  // the user's name for it
  DateTime started;
  std::optional<DateTime> ended;
  std::uint64_t listened_secs = 0;
  // Slips per listed phrase (clear text); std::string orders bytewise.
  std::map<std::string, std::uint32_t> counts;
  // Seconds from the start to each slip, in the order they were counted.
  std::vector<std::uint32_t> slip_offsets;

  bool operator==(const Session&) const = default;
};

// The whole history: sessions in the order they were filed.
struct Store {
  std::uint32_t version = 0;  // written back as read, never examined
  std::vector<Session> sessions;

  bool operator==(const Store&) const = default;
};

struct SaveError {
  std::string message;  // the step that failed: "Could not write {}" and the like
  std::string cause;    // why, in plain words: "the disk is full"
};

// What the user is shown for a failed save: the message, then why.
std::string failure_text(const SaveError& error);

// What the page is told when the save of a filed session fails: "Could not
// save your stats: " and the failure_text, that heading said once.
std::string filing_failure_text(const SaveError& error);

// Writes a whole store to stats.json in the data folder (save_stats_file).
using StoreWriter =
    std::function<std::optional<SaveError>(const std::filesystem::path&, const Store&)>;

// The store together with the mutex every reader and writer holds.
struct GuardedStore {
  std::mutex mutex;
  Store store;
  // Counts the changes to be saved; bumped under `mutex`.
  std::uint64_t changes = 0;
  // Saves run one at a time under save_mutex, so a writer may save its copy
  // after letting go of `mutex` (the end of a session does, so that a slow
  // disk does not hold up the stop). Taken after `mutex`, never before.
  std::mutex save_mutex;
  std::uint64_t saved = 0;  // the change stats.json holds; under save_mutex
  // What writes the file; tests put a slow disk in its place.
  StoreWriter write;
};

// Reads a store from the text of stats.json: an object {"version", "sessions"}
// or an array [version, sessions]; each session an object with its seven keys
// or an array of them in order. Any fault anywhere rejects the whole text.
// Throws json::ReadError.
Store store_from_text(std::string_view text);
Store store_from_value(const json::Value& v);

// The exact text of stats.json (two-space indents, no final newline).
std::string store_file_text(const Store& store);
json::Value store_to_value(const Store& store);

// Reads stats.json from the data folder. Missing, unreadable or damaged: an
// empty store with version 0. A file that exists but cannot be understood is
// first copied to stats.json.damaged, since the next save would replace it.
Store load_store(const std::filesystem::path& data_folder);

// Writes the whole store to stats.json through stats.json.tmp (flushed to
// disk, then renamed over it). The caller holds the store mutex.
std::optional<SaveError> save_stats_file(const std::filesystem::path& data_folder,
                                         const Store& store);

// Saves `copy`, the store as it was at change number `change`, unless the file
// already holds a later change (a save that lost the race is skipped). Every
// save of the application's store goes through here.
std::optional<SaveError> save_store_change(GuardedStore& guarded,
                                           const std::filesystem::path& data_folder,
                                           const Store& copy, std::uint64_t change);

// Saves the store as it is at change number `change`, for a writer that has
// let go of the store mutex after making that change. The store is copied a
// slice at a time, the mutex held for each slice only, so that a long history
// holds up nobody; when a later change comes meanwhile there is nothing to do,
// since that change is saved by its own writer.
std::optional<SaveError> save_store_at(GuardedStore& guarded,
                                       const std::filesystem::path& data_folder,
                                       std::uint64_t change);

}  // namespace vx::stats
