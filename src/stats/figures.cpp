/*
 * Derives small figures from sessions: ranked masked word lists, slip counts compared across local
 * days, the filing threshold and the longest slip-free gap. ranked_words serves both top_words
 * here and the history view. write_top_words_field is where TopWord rows become JSON.
 */
#include "stats/figures.h"

#include <algorithm>
#include <limits>

#include "matcher/censor.h"

namespace vx::stats {

std::vector<TopWord> ranked_words(const std::map<std::string, std::uint64_t>& totals,
                                  settings::CensorStyle style, std::size_t limit) {
  // Pointers to the map's keys avoid copying each word. They stay valid because totals is not
  // modified while rows exists.
  std::vector<std::pair<const std::string*, std::uint64_t>> rows;
  rows.reserve(totals.size());
  for (const auto& [word, n] : totals) rows.emplace_back(&word, n);
  const std::size_t keep = std::min(limit, rows.size());
  // The map is already in word order, so a stable sort by count settles ties.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<TopWord> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    // Totals are 64-bit, since the history sums many sessions, and are clamped to UINT32_MAX for
    // the field.
    out.push_back(
        TopWord{matcher::censor_phrase(*rows[i].first, style), saturate_u32(rows[i].second)});
  }
  return out;
}

std::vector<TopWord> top_words(const std::map<std::string, std::uint32_t>& counts,
                               settings::CensorStyle style) {
  std::map<std::string, std::uint64_t> totals;
  // The source map is already in key order, so hinting at the end makes each insert cheap.
  for (const auto& [word, n] : counts) totals.emplace_hint(totals.end(), word, n);
  return ranked_words(totals, style, 3);
}

std::uint64_t slips_on_date(const SessionList& sessions, std::chrono::sys_days date) {
  return sessions.slips_on(date);
}

std::int64_t slips_vs_yesterday(const SessionList& sessions, const Clock& clock,
                                const Session* also) {
  const std::chrono::sys_days today = local_day(local_datetime(clock()));
  const std::chrono::sys_days yesterday = today - std::chrono::days{1};
  std::uint64_t now = sessions.slips_on(today), before = sessions.slips_on(yesterday);
  if (also) {
    // The extra session counts on its local start day, like the listed ones. If it started before
    // yesterday it adds nothing.
    const auto day = local_day(also->started);
    if (day == today) now += session_slips(*also);
    if (day == yesterday) before += session_slips(*also);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The unsigned difference is taken in the direction that cannot wrap, and the sign is applied
  // afterwards. Example: now 5 and before 8 give -3.
  if (now >= before) return static_cast<std::int64_t>(std::min(now - before, kMax));
  return -static_cast<std::int64_t>(std::min(before - now, kMax));
}

bool worth_filing(const Session& s) {
  // More than 29 means at least 30 whole seconds.
  return session_slips(s) != 0 || s.listened_secs > 29;
}

std::uint64_t longest_clean_stretch(const Session& s) {
  // The stretches compared are: from the start to the first slip, between consecutive slips, and
  // from the last slip to the end of listening. Example: offsets {50, 10} with 120 s listened give
  // 10, 40 and 70, so the result is 70.
  if (s.slip_offsets.empty()) return s.listened_secs;
  std::vector<std::uint32_t> sorted = s.slip_offsets;
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t best = sorted.front();
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    best = std::max<std::uint64_t>(best, sorted[i] - sorted[i - 1]);
  }
  const std::uint64_t last = sorted.back();
  // A last slip at or after listened_secs makes the tail 0 instead of wrapping.
  best = std::max(best, s.listened_secs > last ? s.listened_secs - last : 0);
  return best;
}

void write_top_words_field(json::Value& object, std::string_view key,
                           std::span<const TopWord> words) {
  // An empty span still writes the key, with an empty array.
  json::Value list = json::Value::array();
  for (const TopWord& w : words) {
    json::Value row = json::Value::object();
    row["censored"] = w.censored;
    row["count"] = w.count;
    list.push_back(std::move(row));
  }
  object[std::string(key)] = std::move(list);
}

}  // namespace vx::stats
