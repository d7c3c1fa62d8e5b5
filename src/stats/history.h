// The history view: bars, top words, recent sessions, cleanest hour and best
// streak of one range of filed sessions, with every label formatted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "settings/settings.h"
#include "stats/datetime.h"
#include "stats/figures.h"
#include "stats/store.h"

namespace vx::stats {

enum class HistoryRange : std::uint8_t { Today, Week, Month, AllTime };

// "today", "week", "month", "all-time".
std::string_view history_range_name(HistoryRange range);
std::optional<HistoryRange> history_range_from_name(std::string_view name);

// One bar: a day ("2024-03-05", "T") or an hour of today ("9 AM", "9a").
struct HistoryDay {
  std::string date;
  std::string initial;
  std::uint32_t slips = 0;
  std::uint64_t listened_mins = 0;
  bool is_today = false;

  bool operator==(const HistoryDay&) const = default;
};

struct RecentSession {
  std::string id;
  std::string name;
  std::uint32_t slips = 0;
  std::string when;      // "Today", "Yesterday", "Mon", "5 Mar"
  std::string duration;  // "12 min", "1 hr", "1 hr 5 min"

  bool operator==(const RecentSession&) const = default;
};

struct HistoryView {
  HistoryRange range = HistoryRange::Today;
  std::uint32_t total_slips = 0;
  std::vector<HistoryDay> days;
  std::vector<TopWord> top_words;     // at most 6
  std::vector<RecentSession> recent;  // at most 8, newest first
  std::optional<std::string> cleanest_hour;
  std::optional<std::string> best_streak;
  std::uint64_t listened_mins = 0;
  std::uint64_t sessions_count = 0;
};

// Listened seconds and slips per local clock hour of the day (0..23).
struct HourBucket {
  std::uint64_t listened_secs = 0;
  std::uint32_t slips = 0;

  bool operator==(const HourBucket&) const = default;
};
using HourBuckets = std::array<HourBucket, 24>;

HourBuckets hour_buckets(std::span<const Session* const> sessions);
HourBuckets hour_buckets(std::span<const Session> sessions);

// Labels, exposed for the screens' tests: "9–10 AM", "11 AM–12 PM"; "0 min",
// "1 hr 1 min"; "Today", "Yesterday", "Mon", "5 Mar".
std::string cleanest_hour_label(int hour);
std::string duration_label(std::uint64_t secs);
std::string when_label(std::chrono::sys_days start, std::chrono::sys_days today);

// Computes the view from the sessions.
HistoryView build_history_view(const SessionList& sessions, HistoryRange range,
                               settings::CensorStyle style, const Clock& clock);

// The answer's JSON object, keys in the order the page expects.
json::Value history_view_to_value(const HistoryView& view);

// The `history` command body: the censor style is read by the caller under the
// settings lock. The view is built from a copy of the sessions taken under the
// store mutex, so a session filed meanwhile is wholly in it or wholly absent,
// and the mutex is not held while the view is built.
json::Value history(GuardedStore& store, HistoryRange range, settings::CensorStyle style,
                    const Clock& clock);

}  // namespace vx::stats
