/*
 * Checks the history screen: the hour, duration and "when" labels, the names of the ranges, the
 * per-hour buckets, and the view built by build_history_view, which history wraps into JSON. Every
 * view test pins a zone with ScopedTz and a moment with fixed_clock, then feeds sessions made by
 * session_at. The helpers at the top flatten a view into strings or an index, so one EXPECT_EQ can
 * compare all of its bars. The expected JSON strings also fix the field names and their order.
 */
#include "stats/history.h"

#include <gtest/gtest.h>

#include "support.h"

namespace vx::stats {
namespace {
using settings::CensorStyle;
using testing_support::at;
using testing_support::fixed_clock;
using testing_support::ScopedTz;
using testing_support::session_at;

// Goes through history_view_to_value and prints compactly, so the tests compare the exact key
// order and spelling of the JSON answer.
std::string compact(const HistoryView& v) {
  return json::to_compact(history_view_to_value(v));
}

// For the Today range the date field holds hour labels such as "9 AM", so the helper's name is
// looser than its contents.
std::vector<std::string> dates(const HistoryView& v) {
  std::vector<std::string> out;
  for (const auto& d : v.days) out.push_back(d.date);
  return out;
}
// Initials are concatenated with no separator. Day bars give one letter each ("MTWTFSS"), while
// hour bars give several ("9a10a…").
std::string initials(const HistoryView& v) {
  std::string out;
  for (const auto& d : v.days) out += d.initial;
  return out;
}
// Returns -1 when no bar is today's. It records a failure, but keeps scanning, if a second bar is
// also marked as today.
int today_index(const HistoryView& v) {
  int found = -1;
  for (std::size_t i = 0; i < v.days.size(); ++i) {
    if (v.days[i].is_today) {
      EXPECT_EQ(found, -1) << "two bars marked as today";
      found = static_cast<int>(i);
    }
  }
  return found;
}

// Hour labels use a 12-hour clock. AM or PM is shown once when both ends share it, and on both
// ends across noon or midnight, as in 11 AM–12 PM. Durations floor to whole minutes, drop "0 min"
// once there are hours, and do not wrap at a day: 90000 s is 25 hr.
TEST(HistoryLabels, CleanestHourDurationAndWhen) {
  const std::pair<int, const char*> hours[] = {
      {0, "12\u20131 AM"},  {9, "9\u201310 AM"},   {11, "11 AM\u201312 PM"},
      {12, "12\u20131 PM"}, {22, "10\u201311 PM"}, {23, "11 PM\u201312 AM"},
  };
  for (const auto& [h, label] : hours) EXPECT_EQ(cleanest_hour_label(h), label) << h;

  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0 min"},         {59, "0 min"},         {60, "1 min"},  {3599, "59 min"}, {3600, "1 hr"},
      {3660, "1 hr 1 min"}, {7199, "1 hr 59 min"}, {7200, "2 hr"}, {90000, "25 hr"},
  };
  for (const auto& [s, label] : durations) EXPECT_EQ(duration_label(s), label) << s;

  using std::chrono::days;
  const std::chrono::sys_days today{std::chrono::year{2024} / 3 / 12};  // a Tuesday
  // Offsets count days back from Tuesday 12 March. Days 2 to 6 back give weekday names: 2 is
  // Sunday and 6 is Wednesday. A week or more back, and any future day (-1 is 13 Mar), give the
  // day and month.
  const std::pair<int, const char*> whens[] = {
      {0, "Today"}, {1, "Yesterday"}, {2, "Sun"},     {6, "Wed"},
      {7, "5 Mar"}, {40, "1 Feb"},    {-1, "13 Mar"}, {-30, "11 Apr"},
  };
  for (const auto& [ago, label] : whens) {
    EXPECT_EQ(when_label(today - days{ago}, today), label) << ago;
  }
}

TEST(HistoryRangeNames, RoundTrip) {
  for (auto r :
       {HistoryRange::Today, HistoryRange::Week, HistoryRange::Month, HistoryRange::AllTime}) {
    // Every range survives a trip through its name. The lookup below is case-sensitive and rejects
    // names it does not know.
    EXPECT_EQ(history_range_from_name(history_range_name(r)), r);
  }
  EXPECT_EQ(history_range_name(HistoryRange::AllTime), "all-time");
  EXPECT_FALSE(history_range_from_name("All-time").has_value());
  EXPECT_FALSE(history_range_from_name("year").has_value());
}

// One local start time plus its listening and slip offsets, with the expected seconds and slips
// per local hour. Hours missing from the maps are expected to be zero.
struct BucketCase {
  const char* name;
  const char* zone;
  int y, mo, d, h, mi;
  std::uint64_t listened;
  std::vector<std::uint32_t> offsets;
  std::map<int, std::uint64_t> secs;  // hours with listening
  std::map<int, std::uint32_t> slips;
};

TEST(HourBuckets, ListeningAndSlipsLandInLocalClockHours) {
  // Listening is split at local clock-hour boundaries from the start, and each slip lands in the
  // hour of start plus its offset. Starting 21:40 with 3000 s puts 1200 s in hour 21 and 1800 s in
  // hour 22. Offset 1200 is exactly 22:00, so it goes to hour 22. On the spring day, 01:30 plus
  // 1800 s reaches 03:00, since 2 AM does not exist. On the autumn day, hour 2 gets 7200 s because
  // it happens twice. A whole day plus 60 s wraps, so hour 0 gets 3660.
  const BucketCase cases[] = {
      {"within two hours",
       "Europe/Berlin",
       2024,
       6,
       5,
       21,
       40,
       3000,
       {0, 1199, 1200},
       {{21, 1200}, {22, 1800}},
       {{21, 2}, {22, 1}}},
      {"across midnight",
       "Europe/Berlin",
       2024,
       6,
       5,
       23,
       30,
       3600,
       {1800},
       {{23, 1800}, {0, 1800}},
       {{0, 1}}},
      {"spring forward skips 2 AM",
       "Europe/Berlin",
       2024,
       3,
       31,
       1,
       30,
       3600,
       {1799, 1800},
       {{1, 1800}, {3, 1800}},
       {{1, 1}, {3, 1}}},
      {"autumn back fills 2 AM twice",
       "Europe/Berlin",
       2024,
       10,
       27,
       1,
       30,
       10800,
       {1800, 5400, 9000},
       {{1, 1800}, {2, 7200}, {3, 1800}},
       {{2, 2}, {3, 1}}},
      {"half-hour zone",
       "Asia/Kolkata",
       2024,
       6,
       5,
       10,
       15,
       3600,
       {0, 2700},
       {{10, 2700}, {11, 900}},
       {{10, 1}, {11, 1}}},
      {"nothing listened", "UTC", 2024, 6, 5, 10, 0, 0, {}, {}, {}},
      {"slip after the end still counts",
       "UTC",
       2024,
       6,
       5,
       10,
       0,
       60,
       {7200},
       {{10, 60}},
       {{12, 1}}},
      {"a whole day",
       "UTC",
       2024,
       6,
       5,
       0,
       0,
       86400 + 60,
       {},
       {{0, 3660},  {1, 3600},  {2, 3600},  {3, 3600},  {4, 3600},  {5, 3600},
        {6, 3600},  {7, 3600},  {8, 3600},  {9, 3600},  {10, 3600}, {11, 3600},
        {12, 3600}, {13, 3600}, {14, 3600}, {15, 3600}, {16, 3600}, {17, 3600},
        {18, 3600}, {19, 3600}, {20, 3600}, {21, 3600}, {22, 3600}, {23, 3600}},
       {}},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.zone);
    const std::vector<Session> sessions = {
        session_at(at(c.y, c.mo, c.d, c.h, c.mi), c.listened, {}, c.offsets)};
    const HourBuckets b = hour_buckets(sessions);
    // All 24 hours are checked, so any stray seconds or slips in an hour without an entry fail
    // too.
    for (int h = 0; h < 24; ++h) {
      const auto s = c.secs.count(h) ? c.secs.at(h) : 0;
      const auto n = c.slips.count(h) ? c.slips.at(h) : 0;
      EXPECT_EQ(b[static_cast<std::size_t>(h)].listened_secs, s) << c.name << " hour " << h;
      EXPECT_EQ(b[static_cast<std::size_t>(h)].slips, n) << c.name << " hour " << h;
    }
  }
}

// With no sessions, Today gives no bars at all, while AllTime still gives one bar: today's. Week
// gives Monday to Sunday around the Wednesday. Month gives 30 bars ending today, from 7 May to 5
// June, with today last.
TEST(HistoryView, EmptyStoreForEachRange) {
  ScopedTz tz("Europe/Berlin");
  const Clock now = fixed_clock(at(2024, 6, 5, 15, 20));  // a Wednesday
  const std::vector<Session> none;
  EXPECT_EQ(compact(build_history_view(none, HistoryRange::Today, CensorStyle::Initial, now)),
            R"({"range":"today","totalSlips":0,"days":[],"topWords":[],"recent":[],)"
            R"("cleanestHour":null,"bestStreak":null,"listenedMins":0,"sessionsCount":0})");
  EXPECT_EQ(compact(build_history_view(none, HistoryRange::AllTime, CensorStyle::Initial, now)),
            R"({"range":"all-time","totalSlips":0,"days":[{"date":"2024-06-05","initial":"W",)"
            R"("slips":0,"listenedMins":0,"isToday":true}],"topWords":[],"recent":[],)"
            R"("cleanestHour":null,"bestStreak":null,"listenedMins":0,"sessionsCount":0})");

  const auto week = build_history_view(none, HistoryRange::Week, CensorStyle::Initial, now);
  EXPECT_EQ(dates(week),
            (std::vector<std::string>{"2024-06-03", "2024-06-04", "2024-06-05", "2024-06-06",
                                      "2024-06-07", "2024-06-08", "2024-06-09"}));
  EXPECT_EQ(initials(week), "MTWTFSS");
  EXPECT_EQ(today_index(week), 2);

  const auto month = build_history_view(none, HistoryRange::Month, CensorStyle::Initial, now);
  ASSERT_EQ(month.days.size(), 30u);
  EXPECT_EQ(month.days.front().date, "2024-05-07");
  EXPECT_EQ(month.days.back().date, "2024-06-05");
  EXPECT_EQ(today_index(month), 29);
  for (const auto& d : month.days) EXPECT_EQ(d.slips + d.listened_mins, 0u);
}

TEST(HistoryView, TodayAnswerInFull) {
  ScopedTz tz("Europe/Berlin");
  GuardedStore store;
  // The session from yesterday is left out. Today's bars run from 2 PM, the first hour with
  // listening, up to 3 PM, the current hour. The offsets 100, 700 and 1400 in 1500 s leave gaps of
  // 100, 600, 700 and 100. The longest, 700 s, floors to "11 MIN". 1500 s gives 25 min.
  Session s = session_at(at(2024, 6, 5, 14, 0), 1500, {{"damn", 1}, {"hell", 2}}, {100, 700, 1400},
                         "20240605-140000");
  s.name = "Afternoon";
  store.store.sessions = {session_at(at(2024, 6, 4, 14, 0), 3600, {{"crap", 7}}), s};
  const auto answer = history(store, HistoryRange::Today, CensorStyle::Initial,
                              fixed_clock(at(2024, 6, 5, 15, 20)));
  EXPECT_EQ(json::to_compact(answer),
            R"({"range":"today","totalSlips":3,"days":[)"
            R"({"date":"2 PM","initial":"2p","slips":3,"listenedMins":25,"isToday":false},)"
            R"({"date":"3 PM","initial":"3p","slips":0,"listenedMins":0,"isToday":true}],)"
            R"("topWords":[{"censored":"h***","count":2},{"censored":"d***","count":1}],)"
            R"("recent":[{"id":"20240605-140000","name":"Afternoon","slips":3,"when":"Today",)"
            R"("duration":"25 min"}],"cleanestHour":")"
            "2\u20133 PM"
            R"(","bestStreak":"11 MIN",)"
            R"("listenedMins":25,"sessionsCount":1})");
}

TEST(HistoryView, TodayBarsRunFromFirstListenedHourToNow) {
  ScopedTz tz("Europe/Berlin");
  // Today's bars cover every hour from 9 AM to 3 PM, empty ones included. Offset 3599 still falls
  // in 9 AM, so that bar holds all 3 slips. Yesterday's session adds nothing to the totals.
  const std::vector<Session> sessions = {
      session_at(at(2024, 6, 5, 9, 0), 3600, {{"damn", 3}}, {60, 1800, 3599}),
      session_at(at(2024, 6, 4, 9, 0), 3600, {{"damn", 1}}, {60}),  // yesterday
  };
  const auto v = build_history_view(sessions, HistoryRange::Today, CensorStyle::Initial,
                                    fixed_clock(at(2024, 6, 5, 15, 5)));
  EXPECT_EQ(dates(v),
            (std::vector<std::string>{"9 AM", "10 AM", "11 AM", "12 PM", "1 PM", "2 PM", "3 PM"}));
  EXPECT_EQ(initials(v), "9a10a11a12p1p2p3p");
  EXPECT_EQ(today_index(v), 6);
  EXPECT_EQ(v.days[0].slips, 3u);
  EXPECT_EQ(v.days[0].listened_mins, 60u);
  EXPECT_EQ(v.total_slips, 3u);
  EXPECT_EQ(v.sessions_count, 1u);

  // Listening later than the clock shows: no bar is today's.
  const std::vector<Session> later = {session_at(at(2024, 6, 5, 10, 0), 1800)};
  const auto w = build_history_view(later, HistoryRange::Today, CensorStyle::Initial,
                                    fixed_clock(at(2024, 6, 5, 8, 10)));
  EXPECT_EQ(dates(w), (std::vector<std::string>{"10 AM"}));
  EXPECT_EQ(today_index(w), -1);

  // Only a session of 0 seconds: nothing heard, no bars, but it is counted.
  const std::vector<Session> silent = {session_at(at(2024, 6, 5, 10, 0), 0, {{"damn", 1}}, {0})};
  const auto x = build_history_view(silent, HistoryRange::Today, CensorStyle::Initial,
                                    fixed_clock(at(2024, 6, 5, 11, 0)));
  EXPECT_TRUE(x.days.empty());
  EXPECT_EQ(x.total_slips, 1u);
}

TEST(HistoryView, WeekStartsOnMonday) {
  ScopedTz tz("Europe/Berlin");
  // The Sunday session runs 2 hours past midnight but belongs to its start date, so it stays out
  // of the week. The next-week session has no bar but is still in the total of 1+2+4=7, while the
  // bars hold only 1+2=3.
  const std::vector<Session> sessions = {
      session_at(at(2024, 6, 2, 23, 0), 7200, {{"damn", 5}}),  // the Sunday before
      session_at(at(2024, 6, 3, 0, 0), 120, {{"damn", 1}}),    // Monday, first moment
      session_at(at(2024, 6, 8, 10, 0), 600, {{"hell", 2}}),   // Saturday
      session_at(at(2024, 6, 10, 8, 0), 60, {{"sod", 4}}),     // next week: no bar
  };
  struct Case {
    int day;  // of June 2024
    std::uint32_t total;
    int today;
  };
  // Monday, Wednesday and Sunday of the same week give the same week.
  for (const Case c : {Case{3, 7, 0}, Case{5, 7, 2}, Case{9, 7, 6}}) {
    const auto v = build_history_view(sessions, HistoryRange::Week, CensorStyle::Initial,
                                      fixed_clock(at(2024, 6, c.day, 12, 0)));
    ASSERT_EQ(v.days.size(), 7u);
    EXPECT_EQ(v.days.front().date, "2024-06-03") << c.day;
    EXPECT_EQ(v.days.back().date, "2024-06-09") << c.day;
    EXPECT_EQ(today_index(v), c.today) << c.day;
    // Sessions after today (a clock set back) still count in the totals,
    // also one after Sunday that has no bar.
    EXPECT_EQ(v.total_slips, c.total) << c.day;
    std::uint32_t in_bars = 0;
    for (const auto& d : v.days) in_bars += d.slips;
    EXPECT_EQ(in_bars, 3u) << c.day;
    EXPECT_EQ(v.days[0].slips, 1u);
    EXPECT_EQ(v.days[5].slips, 2u);
    EXPECT_EQ(v.days[5].listened_mins, 10u);
  }
}

TEST(HistoryView, MonthHasThirtyBarsAndDaysWithoutSessionsAreZero) {
  ScopedTz tz("Asia/Kolkata");
  // In Kolkata the 30 bars run from 7 May to 5 June. The last bar gets hell 1 and crap 1, and
  // 3600+59 s floors to 60 min. The overall listened figure floors the sum of the three sessions
  // in range: 4259 s gives 70 min.
  const std::vector<Session> sessions = {
      session_at(at(2024, 5, 6, 23, 59), 600, {{"damn", 8}}),           // 30 days ago: out
      session_at(at(2024, 5, 7, 0, 0), 600, {{"damn", 2}}),             // 29 days ago: in
      session_at(at(2024, 6, 5, 23, 30), 3600, {{"hell", 1}}, {3500}),  // runs into June 6
      session_at(at(2024, 6, 5, 1, 0), 59, {{"crap", 1}}, {30}),
  };
  const auto v = build_history_view(sessions, HistoryRange::Month, CensorStyle::Initial,
                                    fixed_clock(at(2024, 6, 5, 23, 45)));
  ASSERT_EQ(v.days.size(), 30u);
  EXPECT_EQ(v.days[0].date, "2024-05-07");
  EXPECT_EQ(v.days[0].slips, 2u);
  EXPECT_EQ(v.days[0].listened_mins, 10u);
  for (std::size_t i = 1; i < 29; ++i) EXPECT_EQ(v.days[i].slips, 0u) << i;
  EXPECT_EQ(v.days[29].slips, 2u);
  // The session across midnight counts wholly on the day it started.
  EXPECT_EQ(v.days[29].listened_mins, 60u);
  EXPECT_EQ(v.total_slips, 4u);
  EXPECT_EQ(v.sessions_count, 3u);
  EXPECT_EQ(v.listened_mins, (600u + 3600u + 59u) / 60u);
}

// Sessions are given newest first, yet the bars still start at the earliest start date. 1 June
// 2024 is a Saturday, hence "SSMTW".
TEST(HistoryView, AllTimeRunsFromFirstStartDate) {
  ScopedTz tz("UTC");
  const Clock now = fixed_clock(at(2024, 6, 5, 12, 0));
  const std::vector<Session> past = {
      session_at(at(2024, 6, 3, 12, 0), 600, {{"damn", 1}}),
      session_at(at(2024, 6, 1, 12, 0), 600, {{"damn", 1}}),
  };
  auto v = build_history_view(past, HistoryRange::AllTime, CensorStyle::Initial, now);
  EXPECT_EQ(dates(v), (std::vector<std::string>{"2024-06-01", "2024-06-02", "2024-06-03",
                                                "2024-06-04", "2024-06-05"}));
  EXPECT_EQ(initials(v), "SSMTW");
  EXPECT_EQ(today_index(v), 4);

  // A session dated after today extends the bars to its date.
  std::vector<Session> with_future = past;
  with_future.push_back(session_at(at(2024, 6, 7, 12, 0), 600, {{"damn", 4}}));
  v = build_history_view(with_future, HistoryRange::AllTime, CensorStyle::Initial, now);
  EXPECT_EQ(v.days.size(), 7u);
  EXPECT_EQ(v.days.back().date, "2024-06-07");
  EXPECT_EQ(v.days.back().slips, 4u);
  EXPECT_EQ(today_index(v), 4);
  EXPECT_EQ(v.total_slips, 6u);

  // Only sessions after today: the bars start at the first of them.
  v = build_history_view(std::vector<Session>{with_future.back()}, HistoryRange::AllTime,
                         CensorStyle::Initial, now);
  EXPECT_EQ(dates(v), (std::vector<std::string>{"2024-06-07"}));
  EXPECT_EQ(today_index(v), -1);

  // Crossing a year and a leap day.
  v = build_history_view(std::vector<Session>{session_at(at(2023, 12, 31, 12, 0), 60)},
                         HistoryRange::AllTime, CensorStyle::Initial,
                         fixed_clock(at(2024, 3, 1, 0, 0)));
  EXPECT_EQ(v.days.size(), 31u + 29u + 2u);
  EXPECT_EQ(v.days[60].date, "2024-02-29");
}

TEST(HistoryView, TopWordsAcrossSessions) {
  ScopedTz tz("UTC");
  const std::vector<Session> sessions = {
      session_at(at(2024, 6, 5, 9, 0), 600,
                 {{"damn", 2}, {"crap", 1}, {"hell", 1}, {"arse", 1}, {"bugger", 1}}),
      session_at(at(2024, 6, 5, 10, 0), 600, {{"crap", 2}, {"sod", 1}, {"bloody", 1}, {"git", 1}}),
  };
  // Counts are summed across sessions, so crap has 1+2=3. Six entries are expected. Among the
  // words counted once, hell sorts bytewise after git, so it is dropped along with sod.
  const auto v = build_history_view(sessions, HistoryRange::Today, CensorStyle::Vowels,
                                    fixed_clock(at(2024, 6, 5, 12, 0)));
  // crap 3, damn 2, then the ones by bytewise order; sod and later are dropped.
  const std::vector<TopWord> expected = {{"cr*p", 3},   {"d*mn", 2},   {"*rs*", 1},
                                         {"bl**dy", 1}, {"b*gg*r", 1}, {"g*t", 1}};
  EXPECT_EQ(v.top_words, expected);
}

TEST(HistoryView, RecentHoldsTheEightNewest) {
  ScopedTz tz("Europe/Berlin");
  std::vector<Session> sessions;
  // Filed out of start order; two share a start instant.
  for (int day : {1, 5, 2, 4, 3, 31, 30, 29, 28}) {
    // Days above 5 are put in May, so the sessions run from 28 May to 5 June, filed in shuffled
    // order.
    const int month = day > 5 ? 5 : 6;
    sessions.push_back(
        session_at(at(2024, month, day, 9, 0), 60, {}, {}, "s" + std::to_string(day)));
  }
  sessions.push_back(session_at(at(2024, 6, 5, 9, 0), 3660, {{"damn", 1}}, {}, "twin"));
  const auto v = build_history_view(sessions, HistoryRange::Month, CensorStyle::Initial,
                                    fixed_clock(at(2024, 6, 5, 20, 0)));
  EXPECT_EQ(v.sessions_count, 10u);
  ASSERT_EQ(v.recent.size(), 8u);
  std::vector<std::string> ids, whens;
  for (const auto& r : v.recent) {
    ids.push_back(r.id);
    whens.push_back(r.when);
  }
  // The eight newest come first by start. s5 and twin share a start instant, and s5 is expected
  // first. s29 and s28 are left out, yet all ten sessions are counted. Counting back from
  // Wednesday 5 June, 3 June is Mon and 31 May is Fri.
  EXPECT_EQ(ids, (std::vector<std::string>{"s5", "twin", "s4", "s3", "s2", "s1", "s31", "s30"}));
  EXPECT_EQ(whens, (std::vector<std::string>{"Today", "Today", "Yesterday", "Mon", "Sun", "Sat",
                                             "Fri", "Thu"}));
  EXPECT_EQ(v.recent[1].duration, "1 hr 1 min");
  EXPECT_EQ(v.recent[1].slips, 1u);
  EXPECT_EQ(v.recent[1].name, "session twin");
}

// AllTime is used so that every session counts. The cleanest hour is the one with the lowest slip
// rate among hours with at least 600 s of listening, and the earlier hour wins a tie. The best
// streak floors to minutes and stays in minutes even at 60, while 59 s gives none.
TEST(HistoryView, CleanestHourAndBestStreak) {
  ScopedTz tz("UTC");
  const Clock now = fixed_clock(at(2024, 6, 5, 23, 0));
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::optional<std::string> cleanest;
    std::optional<std::string> streak;
  };
  const Case cases[] = {
      // Equal rates: the earlier hour wins.
      {"tie",
       {session_at(at(2024, 6, 5, 9, 0), 900, {{"damn", 1}}, {10}),
        session_at(at(2024, 6, 5, 14, 0), 1800, {{"damn", 2}}, {10, 20})},
       "9\u201310 AM",
       "29 MIN"},
      // 599 seconds never qualify, however clean.
      {"too short",
       {session_at(at(2024, 6, 5, 8, 0), 599),
        session_at(at(2024, 6, 5, 14, 0), 1800, {{"damn", 2}}, {10, 1790})},
       "2\u20133 PM",
       "29 MIN"},
      {"lower rate later wins",
       {session_at(at(2024, 6, 5, 9, 0), 600, {{"damn", 1}}, {300}),
        session_at(at(2024, 6, 5, 11, 0), 3600, {{"damn", 1}}, {3599})},
       "11 AM\u201312 PM",
       "59 MIN"},
      {"nothing qualifies", {session_at(at(2024, 6, 5, 9, 0), 59)}, std::nullopt, std::nullopt},
      {"streak of 60", {session_at(at(2024, 6, 5, 23, 0), 60)}, std::nullopt, "1 MIN"},
      {"evening", {session_at(at(2024, 6, 5, 23, 0), 3600)}, "11 PM\u201312 AM", "60 MIN"},
  };
  for (const auto& c : cases) {
    const auto v = build_history_view(c.sessions, HistoryRange::AllTime, CensorStyle::Initial, now);
    EXPECT_EQ(v.cleanest_hour, c.cleanest) << c.name;
    EXPECT_EQ(v.best_streak, c.streak) << c.name;
  }
}

}  // namespace
}  // namespace vx::stats
