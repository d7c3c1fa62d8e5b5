// The filed sessions and stats.json.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Sum of a session's counts, in 64 bits so that large counts cannot wrap it.
std::uint64_t session_slips(const Session& s);

// The filed sessions in the order they were filed. They are kept in blocks
// that are never changed once made and are shared by every copy of the list:
// a copy costs a pointer per block however long the history, and a change
// makes new copies of the blocks it touches only. The slips of each local
// start day are kept up to date with every change.
class SessionList {
  using Block = std::vector<Session>;
  using BlockRef = std::shared_ptr<const Block>;

 public:
  // Sessions per block: a filing copies at most one block.
  static constexpr std::size_t kBlockSize = 512;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Session;
    using difference_type = std::ptrdiff_t;
    using pointer = const Session*;
    using reference = const Session&;

    const_iterator() = default;
    reference operator*() const { return (**block_)[pos_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++pos_ == (*block_)->size()) {
        ++block_;
        pos_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class SessionList;
    const_iterator(const BlockRef* block, std::size_t pos) : block_(block), pos_(pos) {}
    const BlockRef* block_ = nullptr;  // no block is empty
    std::size_t pos_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Session;
  using size_type = std::size_t;

  SessionList() = default;
  // A list read from a file, or written out in a test.
  SessionList(std::vector<Session> sessions);  // NOLINT(google-explicit-constructor)
  SessionList(std::initializer_list<Session> sessions);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Session& operator[](std::size_t i) const;
  const Session& front() const { return blocks_.front()->front(); }
  const Session& back() const { return blocks_.back()->back(); }
  const_iterator begin() const { return {blocks_.data(), 0}; }
  const_iterator end() const { return {blocks_.data() + blocks_.size(), 0}; }

  void push_back(Session s);
  void pop_back();
  void clear();
  // Removes every session `remove` picks; the others keep their order.
  template <typename Pred>
  std::size_t erase_if(Pred remove);
  // Applies `change` to the first session `pick` picks; false when none.
  template <typename Pred, typename Change>
  bool change_first(Pred pick, Change change);

  // The slips of the sessions that started on the local date `day`.
  std::uint64_t slips_on(std::chrono::sys_days day) const;

  bool operator==(const SessionList& other) const;

 private:
  void count_day(const Session& s, bool add);
  void index_blocks();

  std::vector<BlockRef> blocks_;
  std::vector<std::size_t> ends_;  // sessions in blocks 0..b, for indexing
  std::size_t size_ = 0;
  // Slips per local start day, by day; a day without slips has no entry.
  std::vector<std::pair<std::chrono::sys_days, std::uint64_t>> day_slips_;
};

template <typename Pred>
std::size_t SessionList::erase_if(Pred remove) {
  std::vector<BlockRef> kept;
  std::vector<const Session*> removed;
  kept.reserve(blocks_.size());
  for (const BlockRef& block : blocks_) {
    Block left;
    bool touched = false;
    for (std::size_t i = 0; i < block->size(); ++i) {
      const Session& s = (*block)[i];
      if (!remove(s)) {
        if (touched) left.push_back(s);
        continue;
      }
      if (!touched) left.assign(block->begin(), block->begin() + static_cast<std::ptrdiff_t>(i));
      touched = true;
      removed.push_back(&s);
    }
    if (!touched) {
      kept.push_back(block);
    } else if (!left.empty()) {
      kept.push_back(std::make_shared<const Block>(std::move(left)));
    }
  }
  // Nothing has changed until here, whatever `remove` or a copy threw.
  for (const Session* s : removed) count_day(*s, false);
  blocks_ = std::move(kept);
  index_blocks();
  return removed.size();
}

template <typename Pred, typename Change>
bool SessionList::change_first(Pred pick, Change change) {
  for (BlockRef& block : blocks_) {
    for (std::size_t i = 0; i < block->size(); ++i) {
      if (!pick((*block)[i])) continue;
      auto copy = std::make_shared<Block>(*block);
      change((*copy)[i]);
      count_day((*block)[i], false);
      count_day((*copy)[i], true);
      block = std::move(copy);
      return true;
    }
  }
  return false;
}

// The whole history: sessions in the order they were filed.
struct Store {
  std::uint32_t version = 0;  // written back as read, never examined
  SessionList sessions;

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

// Writes the text of a whole store to stats.json in the data folder.
using StoreWriter =
    std::function<std::optional<SaveError>(const std::filesystem::path&, const std::string& text)>;

// The store together with the mutex every reader and writer holds. The
// filing, the session figures and the history view hold it for a short while
// whatever the history's length: work over the whole history (a save, the
// view) is done on a copy of the store, which costs a pointer per block.
struct GuardedStore {
  std::mutex mutex;
  Store store;
  // Counts the changes to be saved; bumped under `mutex`, read anywhere.
  std::atomic<std::uint64_t> changes{0};
  // Saves run one at a time under save_mutex, each of a copy of the store
  // taken with its change. Taken after `mutex`, never before.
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
// disk, then renamed over it).
std::optional<SaveError> save_stats_file(const std::filesystem::path& data_folder,
                                         const Store& store);
// The same for the store's text as store_file_text makes it.
std::optional<SaveError> save_stats_text(const std::filesystem::path& data_folder,
                                         const std::string& text);

// Saves `copy`, the store as it was at change number `change`, taken under the
// store mutex. The text is made with no lock held; it is written unless the
// file already holds a later change. With `give_way`, a save that a later
// change has overtaken is skipped, since that change's writer saves it. Every
// save of the application's store goes through here.
std::optional<SaveError> save_store_change(GuardedStore& guarded,
                                           const std::filesystem::path& data_folder,
                                           const Store& copy, std::uint64_t change,
                                           bool give_way = false);

}  // namespace vx::stats
