#include "stats/store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "json/datafile.h"

namespace vx::stats {
namespace {

using json::ReadError;
using json::Value;

constexpr std::array<std::string_view, 2> kStoreFields = {"version", "sessions"};
constexpr std::array<std::string_view, 7> kSessionFields = {
    "id", "name", "started", "ended", "listened_secs", "counts", "slip_offsets"};

DateTime read_datetime(const Value& v) {
  const std::string text = json::read_string(v);
  auto dt = parse_rfc3339(text);
  if (!dt) throw ReadError("invalid date-time \"" + text + "\"");
  return *dt;
}

std::map<std::string, std::uint32_t> read_counts(const Value& v) {
  if (!v.is_object()) throw ReadError("invalid type: " + json::describe(v) + ", expected a map");
  std::map<std::string, std::uint32_t> counts;
  for (auto it = v.begin(); it != v.end(); ++it) counts.emplace(it.key(), json::read_u32(*it));
  return counts;
}

std::vector<std::uint32_t> read_offsets(const Value& v) {
  if (!v.is_array()) {
    throw ReadError("invalid type: " + json::describe(v) + ", expected a sequence");
  }
  std::vector<std::uint32_t> offsets;
  offsets.reserve(v.size());
  for (const Value& o : v) offsets.push_back(json::read_u32(o));
  return offsets;
}

Session read_session(const Value& v) {
  Session s;
  std::array<bool, kSessionFields.size()> seen{};
  json::read_record(v, kSessionFields, "struct Session", [&](std::size_t i, const Value& f) {
    seen[i] = true;
    switch (i) {
      case 0:
        s.id = json::read_string(f);
        break;
      case 1:
        s.name = json::read_string(f);
        break;
      case 2:
        s.started = read_datetime(f);
        break;
      case 3:
        if (!f.is_null()) s.ended = read_datetime(f);
        break;
      case 4:
        s.listened_secs = json::read_u64(f);
        break;
      case 5:
        s.counts = read_counts(f);
        break;
      default:
        s.slip_offsets = read_offsets(f);
        break;
    }
  });
  // An object may leave out "ended"; the array form must hold the first five.
  const std::size_t required = v.is_array() ? 5 : 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const bool optional_here = (i == 3 && required == 0);
    if (!seen[i] && !optional_here) {
      throw ReadError("missing field `" + std::string(kSessionFields[i]) + "`");
    }
  }
  return s;
}

std::vector<Session> read_sessions(const Value& v) {
  if (!v.is_array()) {
    throw ReadError("invalid type: " + json::describe(v) + ", expected a sequence");
  }
  std::vector<Session> sessions;
  sessions.reserve(v.size());
  for (const Value& s : v) sessions.push_back(read_session(s));
  return sessions;
}

Value datetime_value(const DateTime& dt) {
  return Value(format_rfc3339(dt));
}

}  // namespace

Store store_from_value(const Value& v) {
  Store store;
  store.version = 1;  // a file without "version" predates it
  json::read_record(v, kStoreFields, "struct Store", [&](std::size_t i, const Value& f) {
    if (i == 0) {
      store.version = json::read_u32(f);
    } else {
      store.sessions = read_sessions(f);
    }
  });
  return store;
}

Store store_from_text(std::string_view text) {
  return store_from_value(json::parse_strict(text));
}

Value store_to_value(const Store& store) {
  Value sessions = Value::array();
  for (const Session& s : store.sessions) {
    Value o = Value::object();
    o["id"] = s.id;
    o["name"] = s.name;
    o["started"] = datetime_value(s.started);
    o["ended"] = s.ended ? datetime_value(*s.ended) : Value(nullptr);
    o["listened_secs"] = s.listened_secs;
    Value counts = Value::object();
    for (const auto& [word, n] : s.counts) counts[word] = n;
    o["counts"] = std::move(counts);
    Value offsets = Value::array();
    for (std::uint32_t off : s.slip_offsets) offsets.push_back(off);
    o["slip_offsets"] = std::move(offsets);
    sessions.push_back(std::move(o));
  }
  Value root = Value::object();
  root["version"] = store.version;
  root["sessions"] = std::move(sessions);
  return root;
}

namespace {

// Appends `text` as a JSON string, as json::to_pretty writes it.
void append_string(std::string& out, std::string_view text) {
  // Plain ASCII needs no escaping, which covers ids, date-times and most
  // names and words; anything else goes through the JSON writer itself.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json::to_compact(Value(std::string(text)));
  }
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

// Written straight into the text rather than through a JSON tree: a history
// of many sessions is saved several times faster and without the tree's
// memory. store_to_value gives the same text through the tree.
std::string store_file_text(const Store& store) {
  std::string out;
  out.reserve(64 + store.sessions.size() * 320);
  out += "{\n  \"version\": ";
  append_number(out, store.version);
  out += ",\n  \"sessions\": ";
  if (store.sessions.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (std::size_t i = 0; i < store.sessions.size(); ++i) {
    const Session& s = store.sessions[i];
    out += i == 0 ? "    {\n      \"id\": " : ",\n    {\n      \"id\": ";
    append_string(out, s.id);
    out += ",\n      \"name\": ";
    append_string(out, s.name);
    out += ",\n      \"started\": ";
    append_string(out, format_rfc3339(s.started));
    out += ",\n      \"ended\": ";
    if (s.ended) {
      append_string(out, format_rfc3339(*s.ended));
    } else {
      out += "null";
    }
    out += ",\n      \"listened_secs\": ";
    append_number(out, s.listened_secs);
    out += ",\n      \"counts\": ";
    if (s.counts.empty()) {
      out += "{}";
    } else {
      out += '{';
      bool first = true;
      for (const auto& [word, n] : s.counts) {
        out += first ? "\n        " : ",\n        ";
        first = false;
        append_string(out, word);
        out += ": ";
        append_number(out, n);
      }
      out += "\n      }";
    }
    out += ",\n      \"slip_offsets\": ";
    if (s.slip_offsets.empty()) {
      out += "[]";
    } else {
      out += '[';
      for (std::size_t k = 0; k < s.slip_offsets.size(); ++k) {
        out += k == 0 ? "\n        " : ",\n        ";
        append_number(out, s.slip_offsets[k]);
      }
      out += "\n      ]";
    }
    out += "\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

Store load_store(const std::filesystem::path& data_folder) {
  return datafile::load_or_default<Store>(
      data_folder / kStatsFileName, [](const std::string& text) { return store_from_text(text); });
}

namespace {
constexpr std::string_view kCouldNotSave = "Could not save your stats";
}  // namespace

std::string failure_text(const SaveError& error) {
  return error.cause.empty() ? error.message : error.message + ": " + error.cause;
}

std::string filing_failure_text(const SaveError& error) {
  // A failed rename is already worded that way.
  if (error.message == kCouldNotSave) return failure_text(error);
  return std::string(kCouldNotSave) + ": " + failure_text(error);
}

std::optional<SaveError> save_stats_file(const std::filesystem::path& data_folder,
                                         const Store& store) {
  auto err =
      datafile::write_atomically(data_folder, std::string(kStatsFileName), store_file_text(store));
  if (!err) return std::nullopt;
  switch (err->stage) {
    case datafile::WriteStage::CreateFolder:
      return SaveError{"Could not create " + err->path.string(), err->reason};
    case datafile::WriteStage::WriteTemp:
      return SaveError{"Could not write " + err->path.string(), err->reason};
    case datafile::WriteStage::Rename:
      break;
  }
  return SaveError{std::string(kCouldNotSave), err->reason};
}

std::optional<SaveError> save_store_change(GuardedStore& guarded,
                                           const std::filesystem::path& data_folder,
                                           const Store& copy, std::uint64_t change) {
  std::lock_guard lock(guarded.save_mutex);
  if (change <= guarded.saved) return std::nullopt;
  auto err = guarded.write ? guarded.write(data_folder, copy) : save_stats_file(data_folder, copy);
  if (!err) guarded.saved = change;
  return err;
}

std::optional<SaveError> save_store_at(GuardedStore& guarded,
                                       const std::filesystem::path& data_folder,
                                       std::uint64_t change) {
  // A slice takes well under a millisecond to copy.
  constexpr std::size_t kSlice = 2048;
  Store copy;
  try {
    for (std::size_t taken = 0;;) {
      std::unique_lock lock(guarded.mutex);
      if (guarded.changes != change) return std::nullopt;
      const auto& sessions = guarded.store.sessions;
      if (taken == 0) {
        copy.version = guarded.store.version;
        copy.sessions.reserve(sessions.size());
      }
      const std::size_t end = std::min(sessions.size(), taken + kSlice);
      copy.sessions.insert(copy.sessions.end(),
                           sessions.begin() + static_cast<std::ptrdiff_t>(taken),
                           sessions.begin() + static_cast<std::ptrdiff_t>(end));
      taken = end;
      if (taken == sessions.size()) break;
      // A thread waiting for the store (a stop computing its figures) gets
      // in here; taking the mutex straight back would keep it out to the end.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return save_store_change(guarded, data_folder, copy, change);
  } catch (const std::bad_alloc&) {
    // A long history on a machine short of memory: the file keeps what it had.
    SaveError err{"Could not write " +
                      datafile::temp_path_for(data_folder / std::string(kStatsFileName)).string(),
                  "there is not enough memory"};
    std::fprintf(stderr, "[data] stats.json was not saved: %s\n", failure_text(err).c_str());
    return err;
  }
}

}  // namespace vx::stats
