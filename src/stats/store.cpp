/*
 * Reads and writes stats.json for the session history, and keeps SessionList, a list of sessions
 * held in shared, never-changed blocks with slip totals for each day. Reading runs text through
 * json::parse_strict, then store_from_value, read_sessions and read_session, and any bad field
 * throws ReadError. Writing builds the text directly in store_file_text, then save_stats_text
 * writes it through datafile::write_atomically and turns each failed stage into a SaveError.
 * save_store_change puts concurrent saves in order through GuardedStore. Every change to a
 * SessionList updates ends_, size_ and day_slips_ to match blocks_.
 */
#include "stats/store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <new>

#include "json/datafile.h"

namespace vx::stats {
namespace {

using json::ReadError;
using json::Value;

// read_record passes each field's position in this array, and the i == 0 test in store_from_value
// depends on that order.
constexpr std::array<std::string_view, 2> kStoreFields = {"version", "sessions"};
// The switch in read_session uses these positions, and the default case handles slip_offsets at
// position 6.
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
  // Marks which fields the callback received, so the missing ones can be reported afterwards.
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
        // A null "ended" leaves s.ended empty, just as leaving the key out of the object form
        // does.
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
  // Only the first five fields are checked: counts and slip_offsets stay empty when absent in
  // either form. For example, a three-element array fails with "missing field `ended`", while an
  // object without "ended" passes.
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

// For counts {"a": 2, "b": 0, "c": 5}, this returns 7; a session with no counts returns 0.
std::uint64_t session_slips(const Session& s) {
  std::uint64_t sum = 0;
  for (const auto& [word, n] : s.counts) sum += n;
  return sum;
}

SessionList::SessionList(std::vector<Session> sessions) {
  // Rounds the block count up: 1030 sessions give (1030 + 511) / 512 = 3 blocks holding 512, 512
  // and 6 sessions.
  blocks_.reserve((sessions.size() + kBlockSize - 1) / kBlockSize);
  for (std::size_t from = 0; from < sessions.size(); from += kBlockSize) {
    const auto first = sessions.begin() + static_cast<std::ptrdiff_t>(from);
    // The end is clamped to size, so the last block takes only what remains.
    const auto last = sessions.begin() +
                      static_cast<std::ptrdiff_t>(std::min(sessions.size(), from + kBlockSize));
    // Move iterators move the sessions out of the by-value vector instead of copying them.
    blocks_.push_back(std::make_shared<const Block>(std::make_move_iterator(first),
                                                    std::make_move_iterator(last)));
  }
  for (const BlockRef& block : blocks_) {
    // Day totals are added once all the blocks are built, and index_blocks then sets ends_ and
    // size_.
    for (const Session& s : *block) count_day(s, true);
  }
  index_blocks();
}

SessionList::SessionList(std::initializer_list<Session> sessions)
    : SessionList(std::vector<Session>(sessions)) {}

const Session& SessionList::operator[](std::size_t i) const {
  // ends_ holds running totals, so the first block whose total is above i holds session i. With
  // ends_ {512, 1024, 1030}, i = 512 gives b = 1 and offset 512 - 512 = 0. i must be below size().
  const auto b =
      static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), i) - ends_.begin());
  return (*blocks_[b])[b == 0 ? i : i - ends_[b - 1]];
}

void SessionList::push_back(Session s) {
  // A new block starts when there is none yet or when the last one holds kBlockSize sessions.
  const bool new_block = blocks_.empty() || blocks_.back()->size() >= kBlockSize;
  // The last block may be shared with a copy of the list: it is replaced by
  // a copy with the session added, so a filing copies at most one block.
  auto block = std::make_shared<Block>();
  block->reserve(kBlockSize);
  if (!new_block) *block = *blocks_.back();
  block->push_back(std::move(s));
  // Reserving here means that, once count_day has changed day_slips_, the push_back calls below
  // cannot throw, so the list and its day totals always stay in step.
  if (new_block) {
    blocks_.reserve(blocks_.size() + 1);
    ends_.reserve(ends_.size() + 1);
  }
  count_day(block->back(), true);
  if (new_block) {
    blocks_.push_back(std::move(block));
    ends_.push_back(++size_);
  } else {
    blocks_.back() = std::move(block);
    ends_.back() = ++size_;
  }
}

void SessionList::pop_back() {
  // Requires a non-empty list, since back() reads the last block.
  count_day(back(), false);
  // A block left with no sessions is dropped, keeping the iterator's rule that no block is empty.
  if (blocks_.back()->size() == 1) {
    blocks_.pop_back();
    ends_.pop_back();
  } else {
    // Copies the last block without its last session rather than changing the block, which copies
    // of the list may share.
    blocks_.back() =
        std::make_shared<const Block>(blocks_.back()->begin(), std::prev(blocks_.back()->end()));
    --ends_.back();
  }
  --size_;
}

void SessionList::clear() {
  blocks_.clear();
  ends_.clear();
  day_slips_.clear();
  size_ = 0;
}

std::uint64_t SessionList::slips_on(std::chrono::sys_days day) const {
  // day_slips_ is sorted by day, so a binary search finds the entry; a day with no entry has 0
  // slips.
  const auto it = std::lower_bound(day_slips_.begin(), day_slips_.end(), day,
                                   [](const auto& entry, auto d) { return entry.first < d; });
  return it != day_slips_.end() && it->first == day ? it->second : 0;
}

bool SessionList::operator==(const SessionList& other) const {
  // day_slips_ is not compared, because it is derived from the sessions.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

void SessionList::count_day(const Session& s, bool add) {
  const std::uint64_t slips = session_slips(s);
  // A session with no slips adds nothing, so it never creates an entry with a zero total.
  if (slips == 0) return;
  const auto day = local_day(s.started);
  // Sessions are filed in time order, so the day is nearly always the last.
  auto it = std::lower_bound(day_slips_.begin(), day_slips_.end(), day,
                             [](const auto& entry, auto d) { return entry.first < d; });
  // Inserting at the lower_bound position keeps day_slips_ sorted.
  if (it == day_slips_.end() || it->first != day) it = day_slips_.insert(it, {day, 0});
  // Taking away exactly what was added: whatever the sum, it returns to what it was.
  it->second = add ? it->second + slips : it->second - slips;
  // Keeps the rule that a day with no slips has no entry.
  if (it->second == 0) day_slips_.erase(it);
}

void SessionList::index_blocks() {
  ends_.clear();
  ends_.reserve(blocks_.size());
  size_ = 0;
  // Stores running totals, so blocks of 512 and 3 sessions give ends_ {512, 515}.
  for (const BlockRef& block : blocks_) ends_.push_back(size_ += block->size());
}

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

// Writes an absent "ended" as null, which read_session reads back as an empty value.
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
    // Printable ASCII other than the quote and the backslash is written as is; control bytes and
    // bytes of 0x80 and above go through the writer.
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
  // Twenty digits hold the largest uint64, so 24 bytes are always enough.
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

// Written straight into the text rather than through a JSON tree: a history
// of many sessions is saved several times faster and without the tree's
// memory. store_to_value gives the same text through the tree.
std::string store_file_text(const Store& store) {
  std::string out;
  // The size is only an estimate; the string grows if a session's text is longer.
  out.reserve(64 + store.sessions.size() * 320);
  out += "{\n  \"version\": ";
  append_number(out, store.version);
  out += ",\n  \"sessions\": ";
  // An empty history is written as [] on the same line as its key.
  if (store.sessions.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  bool first_session = true;
  for (const Session& s : store.sessions) {
    // Every session after the first is preceded by a comma.
    out += first_session ? "    {\n      \"id\": " : ",\n    {\n      \"id\": ";
    first_session = false;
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
  // When the cause is empty, only the message is shown, with no trailing colon.
  return error.cause.empty() ? error.message : error.message + ": " + error.cause;
}

std::string filing_failure_text(const SaveError& error) {
  // A failed rename is already worded that way.
  if (error.message == kCouldNotSave) return failure_text(error);
  return std::string(kCouldNotSave) + ": " + failure_text(error);
}

std::optional<SaveError> save_stats_file(const std::filesystem::path& data_folder,
                                         const Store& store) {
  return save_stats_text(data_folder, store_file_text(store));
}

std::optional<SaveError> save_stats_text(const std::filesystem::path& data_folder,
                                         const std::string& text) {
  // Each failed stage gets its own heading; a failed rename falls through to the plain heading,
  // which filing_failure_text checks for.
  auto err = datafile::write_atomically(data_folder, std::string(kStatsFileName), text);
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
                                           const Store& copy, std::uint64_t change, bool give_way) {
  // True when a later change has been counted since this copy was taken; its own save will write
  // the newer store.
  auto overtaken = [&] { return give_way && guarded.changes.load() != change; };
  // Checked before building the text, so an overtaken save costs nothing.
  if (overtaken()) return std::nullopt;
  std::string text;
  try {
    // Made before save_mutex is taken: a save of a later change waits only
    // for the disk, not for this text.
    text = store_file_text(copy);
  } catch (const std::bad_alloc&) {
    // A long history on a machine short of memory: the file keeps what it had.
    SaveError err{"Could not write " +
                      datafile::temp_path_for(data_folder / std::string(kStatsFileName)).string(),
                  "there is not enough memory"};
    std::fprintf(stderr, "[data] stats.json was not saved: %s\n", failure_text(err).c_str());
    return err;
  }
  std::lock_guard lock(guarded.save_mutex);
  // Checked again under the lock: while the text was being built, another save may have written
  // this change or a later one.
  if (change <= guarded.saved || overtaken()) return std::nullopt;
  // Uses the injected writer when one is set, and otherwise writes the real file.
  auto err = guarded.write ? guarded.write(data_folder, text) : save_stats_text(data_folder, text);
  // saved moves forward only on success, so a failed write leaves the change for a later save to
  // write.
  if (!err) guarded.saved = change;
  return err;
}

}  // namespace vx::stats
