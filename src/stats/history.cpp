/*
 * Builds the history screen from a snapshot of filed sessions. Sessions are selected by their
 * local start date for the range, and their slips, listening time and word counts are summed. Bars
 * are laid out per clock hour for Today and per day otherwise. Hour buckets split each session's
 * listening across the local clock hours it spans, and the same buckets feed the cleanest-hour
 * label. history copies the sessions under the store mutex, builds the view, and converts it with
 * history_view_to_value.
 */
#include "stats/history.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vx::stats {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::array<std::string_view, 4> kRangeNames = {"today", "week", "month", "all-time"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kEnDash = "\u2013";
// Hours with less than ten minutes of listening cannot be named the cleanest hour.
constexpr std::uint32_t kMinQualifyingSecs = 600;
constexpr std::size_t kTopWordsShown = 6;
constexpr std::size_t kRecentShown = 8;

// Clamps instead of wrapping. Example: max - 1 plus 5 gives max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

int hour12(int h) {
  // Example: 0 gives 12 and 13 gives 1.
  return h % 12 == 0 ? 12 : h % 12;
}
std::string_view half(int h) {
  return h < 12 ? "AM" : "PM";
}

std::string_view weekday_name(sys_days d) {
  // c_encoding numbers Sunday 0 through Saturday 6, which matches the order of kWeekdays.
  return kWeekdays[std::chrono::weekday{d}.c_encoding()];
}

std::string date_label(sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int{ymd.year()},
                              unsigned{ymd.month()}, unsigned{ymd.day()});
  return std::string(buf, static_cast<std::size_t>(n));
}

HistoryDay day_bar(sys_days d, std::uint64_t slips, std::uint64_t secs, sys_days today) {
  // The initial is the first letter of the weekday name, so Tuesday and Thursday both show "T".
  // Minutes are truncated.
  return HistoryDay{date_label(d), std::string(weekday_name(d).substr(0, 1)), saturate_u32(slips),
                    secs / 60, d == today};
}

HistoryDay hour_bar(int h, const HourBucket& b, int current_hour) {
  const std::string n = std::to_string(hour12(h));
  // Example: h = 21 gives "9 PM" and "9p"; h = 0 gives "12 AM" and "12a".
  return HistoryDay{n + " " + std::string(half(h)), n + (h < 12 ? "a" : "p"), b.slips,
                    b.listened_secs / 60, h == current_hour};
}

std::optional<std::string> cleanest_hour_of(const HourBuckets& buckets) {
  std::optional<int> best;
  double best_rate = 0;
  for (int h = 0; h < 24; ++h) {
    const HourBucket& b = buckets[static_cast<std::size_t>(h)];
    if (b.listened_secs < kMinQualifyingSecs) continue;
    // The rate is slips per listened hour. Example: 2 slips in 1800 s give 4. The strict < keeps
    // the earliest hour when rates tie.
    const double rate =
        static_cast<double>(b.slips) / (static_cast<double>(b.listened_secs) / 3600.0);
    if (!best || rate < best_rate) {
      best = h;
      best_rate = rate;
    }
  }
  if (!best) return std::nullopt;
  return cleanest_hour_label(*best);
}

void place_session(const Session& s, HourBuckets& buckets) {
  std::int64_t t = s.started.secs;
  std::uint64_t left = s.listened_secs;
  while (left > 0) {
    const LocalHour lh = local_hour_of(t);
    // Each piece runs to the end of the current local clock hour or to the end of listening,
    // whichever comes first. Example: a start at 9:50:00 with 1200 s puts 600 s in hour 9 and 600
    // s in hour 10. The hour is looked up again for every piece.
    const auto piece = std::min<std::uint64_t>(3600 - lh.seconds_into_day % 3600, left);
    auto& b = buckets[static_cast<std::size_t>(lh.hour)];
    b.listened_secs = add_saturating(b.listened_secs, piece);
    t += static_cast<std::int64_t>(piece);
    left -= piece;
  }
  for (std::uint32_t off : s.slip_offsets) {
    // Each slip goes to the local hour of its own instant, and the bucket's count stops at the
    // uint32 maximum.
    auto& b = buckets[static_cast<std::size_t>(local_hour_of(s.started.secs + off).hour)];
    if (b.slips < std::numeric_limits<std::uint32_t>::max()) ++b.slips;
  }
}

}  // namespace

std::string_view history_range_name(HistoryRange range) {
  // The cast relies on the enum's order, Today through AllTime, matching the order of kRangeNames.
  return kRangeNames[static_cast<std::size_t>(range)];
}

std::optional<HistoryRange> history_range_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRangeNames.size(); ++i) {
    // The match is exact and case-sensitive; any other name gives nothing.
    if (kRangeNames[i] == name) return static_cast<HistoryRange>(i);
  }
  return std::nullopt;
}

HourBuckets hour_buckets(std::span<const Session* const> sessions) {
  HourBuckets buckets{};
  for (const Session* s : sessions) place_session(*s, buckets);
  return buckets;
}

HourBuckets hour_buckets(std::span<const Session> sessions) {
  HourBuckets buckets{};
  for (const Session& s : sessions) place_session(s, buckets);
  return buckets;
}

std::string cleanest_hour_label(int h) {
  // The end hour wraps past midnight. Example: 23 gives "11 PM–12 AM", while 9 gives "9–10 AM"
  // because both ends are in the morning.
  const int e = (h + 1) % 24;
  if ((h < 12) == (e < 12)) {
    return std::to_string(hour12(h)) + std::string(kEnDash) + std::to_string(hour12(e)) + " " +
           std::string(half(h));
  }
  return std::to_string(hour12(h)) + " " + std::string(half(h)) + std::string(kEnDash) +
         std::to_string(hour12(e)) + " " + std::string(half(e));
}

std::string duration_label(std::uint64_t s) {
  // Under an hour, minutes are truncated, so 59 s reads "0 min".
  if (s < 3600) return std::to_string(s / 60) + " min";
  const std::uint64_t h = s / 3600;
  const std::uint64_t m = s / 60 % 60;
  if (m == 0) return std::to_string(h) + " hr";
  return std::to_string(h) + " hr " + std::to_string(m) + " min";
}

std::string when_label(sys_days start, sys_days today) {
  // A negative difference, for a start after today, or one of 7 days or more falls through to the
  // "5 Mar" form.
  const auto d = (today - start).count();
  if (d == 0) return "Today";
  if (d == 1) return "Yesterday";
  if (d >= 2 && d <= 6) return std::string(weekday_name(start));
  const std::chrono::year_month_day ymd{start};
  return std::to_string(unsigned{ymd.day()}) + " " +
         std::string(kMonths[unsigned{ymd.month()} - 1]);
}

HistoryView build_history_view(const SessionList& sessions, HistoryRange range,
                               settings::CensorStyle style, const Clock& clock) {
  HistoryView view;
  view.range = range;
  const sys_days today{local_date(local_datetime(clock()))};

  std::optional<sys_days> from;
  switch (range) {
    case HistoryRange::Today:
      from = today;
      break;
    case HistoryRange::Week:
      // Weeks start on Monday: iso_encoding gives Monday 1 .. Sunday 7.
      from = today - days{std::chrono::weekday{today}.iso_encoding() - 1};
      break;
    case HistoryRange::Month:
      // Month is a rolling 30 days that includes today, not a calendar month.
      from = today - days{29};
      break;
    case HistoryRange::AllTime:
      break;
  }

  // Sessions in range, in store order, with their start dates.
  std::vector<const Session*> in_range;
  std::vector<sys_days> start_dates;
  in_range.reserve(sessions.size());
  start_dates.reserve(sessions.size());
  for (const Session& s : sessions) {
    const sys_days d{local_date(s.started)};
    // Only the lower bound is checked, so sessions starting after today remain in range.
    if (from && d < *from) continue;
    in_range.push_back(&s);
    start_dates.push_back(d);
  }

  // Totals and per-word sums in one pass.
  std::map<std::string, std::uint64_t> word_totals;
  std::uint64_t total_slips = 0;
  std::uint64_t listened = 0;
  std::vector<std::uint64_t> session_slip_sums(in_range.size());
  for (std::size_t i = 0; i < in_range.size(); ++i) {
    const Session& s = *in_range[i];
    for (const auto& [word, n] : s.counts) word_totals[word] += n;
    session_slip_sums[i] = session_slips(s);
    total_slips = add_saturating(total_slips, session_slip_sums[i]);
    listened = add_saturating(listened, s.listened_secs);
  }

  // Bars.
  if (range == HistoryRange::Today) {
    const HourBuckets buckets = hour_buckets(in_range);
    // Hour bars run from the first hour with listening through the later of the last such hour and
    // the current hour. Empty hours in between still get a bar, and a day with no listening gets
    // none.
    int first = -1, last = -1;
    for (int h = 0; h < 24; ++h) {
      if (buckets[static_cast<std::size_t>(h)].listened_secs == 0) continue;
      if (first < 0) first = h;
      last = h;
    }
    if (first >= 0) {
      // The clock is read a second time here, for the current hour.
      const int now_hour = local_fields(local_datetime(clock())).hour;
      last = std::max(last, now_hour);
      for (int h = first; h <= last; ++h) {
        view.days.push_back(hour_bar(h, buckets[static_cast<std::size_t>(h)], now_hour));
      }
    }
  } else {
    sys_days first_bar = today;
    sys_days last_bar = today;
    // Week always spans Monday through Sunday, and Month ends today. All-time runs from the
    // earliest start to the later of today and the latest start; with no sessions it is just
    // today.
    if (range == HistoryRange::Week) {
      first_bar = *from;
      last_bar = *from + days{6};
    } else if (range == HistoryRange::Month) {
      first_bar = *from;
    } else if (!start_dates.empty()) {
      first_bar = *std::min_element(start_dates.begin(), start_dates.end());
      last_bar = std::max(today, *std::max_element(start_dates.begin(), start_dates.end()));
    }
    const auto n = static_cast<std::size_t>((last_bar - first_bar).count() + 1);
    std::vector<std::uint64_t> day_slips(n), day_secs(n);
    for (std::size_t i = 0; i < in_range.size(); ++i) {
      // Sessions whose start lies outside the bars, such as a future start in Month, add to no bar
      // but remain in the totals.
      if (start_dates[i] < first_bar || start_dates[i] > last_bar) continue;
      const auto k = static_cast<std::size_t>((start_dates[i] - first_bar).count());
      day_slips[k] = add_saturating(day_slips[k], session_slip_sums[i]);
      day_secs[k] = add_saturating(day_secs[k], in_range[i]->listened_secs);
    }
    view.days.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      view.days.push_back(
          day_bar(first_bar + days{static_cast<int>(k)}, day_slips[k], day_secs[k], today));
    }
  }

  view.top_words = ranked_words(word_totals, style, kTopWordsShown);

  // Recent: newest start first; equal instants keep their store order.
  std::vector<std::size_t> order(in_range.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices rather than sessions, so the per-session sums and dates stay aligned with
  // in_range.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const DateTime& x = in_range[a]->started;
    const DateTime& y = in_range[b]->started;
    return x.secs != y.secs ? x.secs > y.secs : x.nanos > y.nanos;
  });
  for (std::size_t k = 0; k < std::min(kRecentShown, order.size()); ++k) {
    const std::size_t i = order[k];
    const Session& s = *in_range[i];
    view.recent.push_back(RecentSession{s.id, s.name, saturate_u32(session_slip_sums[i]),
                                        when_label(start_dates[i], today),
                                        duration_label(s.listened_secs)});
  }

  // The buckets are computed again here for every range, not only for Today.
  view.cleanest_hour = cleanest_hour_of(hour_buckets(in_range));

  std::uint64_t best = 0;
  for (const Session* s : in_range) best = std::max(best, longest_clean_stretch(*s));
  // A streak is shown only from one whole minute, and in whole minutes.
  if (!in_range.empty() && best >= 60) view.best_streak = std::to_string(best / 60) + " MIN";

  view.total_slips = saturate_u32(total_slips);
  view.listened_mins = listened / 60;
  view.sessions_count = in_range.size();
  return view;
}

json::Value history_view_to_value(const HistoryView& view) {
  using json::Value;
  Value o = Value::object();
  o["range"] = std::string(history_range_name(view.range));
  o["totalSlips"] = view.total_slips;
  Value days = Value::array();
  for (const HistoryDay& d : view.days) {
    Value bar = Value::object();
    bar["date"] = d.date;
    bar["initial"] = d.initial;
    bar["slips"] = d.slips;
    bar["listenedMins"] = d.listened_mins;
    bar["isToday"] = d.is_today;
    days.push_back(std::move(bar));
  }
  o["days"] = std::move(days);
  write_top_words_field(o, "topWords", view.top_words);
  Value recent = Value::array();
  for (const RecentSession& r : view.recent) {
    Value row = Value::object();
    row["id"] = r.id;
    row["name"] = r.name;
    row["slips"] = r.slips;
    row["when"] = r.when;
    row["duration"] = r.duration;
    recent.push_back(std::move(row));
  }
  o["recent"] = std::move(recent);
  // An absent value is written as JSON null, so the key is always present.
  o["cleanestHour"] = view.cleanest_hour ? Value(*view.cleanest_hour) : Value(nullptr);
  o["bestStreak"] = view.best_streak ? Value(*view.best_streak) : Value(nullptr);
  o["listenedMins"] = view.listened_mins;
  o["sessionsCount"] = view.sessions_count;
  return o;
}

json::Value history(GuardedStore& store, HistoryRange range, settings::CensorStyle style,
                    const Clock& clock) {
  SessionList sessions;
  {
    // Holding the lock only for the copy means a session filed meanwhile is either wholly in the
    // snapshot or wholly absent. The lock is released at the end of this block, before the view is
    // built.
    std::lock_guard lock(store.mutex);
    sessions = store.store.sessions;
  }
  return history_view_to_value(build_history_view(sessions, range, style, clock));
}

}  // namespace vx::stats
