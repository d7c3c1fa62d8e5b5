// Small figures computed from sessions: top words, slips today against
// yesterday, the longest slip-free stretch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "settings/settings.h"
#include "stats/datetime.h"
#include "stats/store.h"

namespace vx::stats {

// One ranked word: only its masked form ever leaves the back end.
struct TopWord {
  std::string censored;
  std::uint32_t count = 0;

  bool operator==(const TopWord&) const = default;
};

// Words ranked by count, highest first, equal counts by the clear-text word
// (bytewise); at most `limit`, each masked in `style`.
std::vector<TopWord> ranked_words(const std::map<std::string, std::uint64_t>& totals,
                                  settings::CensorStyle style, std::size_t limit);
// The three most frequent words of one session's counts.
std::vector<TopWord> top_words(const std::map<std::string, std::uint32_t>& counts,
                               settings::CensorStyle style);

// Slips of the sessions that started on the local date `date`.
std::uint64_t slips_on_date(const SessionList& sessions, std::chrono::sys_days date);
// Today's slips minus yesterday's, by the clock's local date; `also` counts as
// one more filed session when given. From the list's slips per day, so it
// costs the same however long the history.
std::int64_t slips_vs_yesterday(const SessionList& sessions, const Clock& clock,
                                const Session* also = nullptr);

// Whether a finished session is filed: it has a slip, or it lasted 30 s or more.
bool worth_filing(const Session& s);

// The longest stretch of the session without a slip, in seconds.
std::uint64_t longest_clean_stretch(const Session& s);

// Adds `key`: [{"censored": ..., "count": ...}, ...] to an object being written.
void write_top_words_field(json::Value& object, std::string_view key,
                           std::span<const TopWord> words);

// Clamps a sum into an unsigned 32-bit field.
inline std::uint32_t saturate_u32(std::uint64_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace vx::stats
