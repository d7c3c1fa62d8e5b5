/*
 * Checks the figures drawn from filed sessions: which words rank highest and how they are masked,
 * how that list is written into a JSON object, how today's slips compare with yesterday's, how
 * many slips fall on one local date, and the longest stretch of a session without a slip. Each
 * test runs a table of cases. Tests that depend on dates pin the time zone with ScopedTz, and
 * where needed fix "now" with fixed_clock, so local dates come out the same on any machine.
 */
#include "stats/figures.h"

#include <gtest/gtest.h>

#include "support.h"

namespace vx::stats {
namespace {
using settings::CensorStyle;
using testing_support::at;
using testing_support::fixed_clock;
using testing_support::ScopedTz;
using testing_support::session_at;

// Ranking is by count, highest first, and ties go by the unmasked word in bytewise order, so "ass"
// sorts before "asshole". Initial masking keeps the first letter of each space-separated word and
// stars the rest, so "bloody hell" becomes "b***** h***".
TEST(TopWords, RankedByCountThenWordAndMasked) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint32_t> counts;
    std::vector<TopWord> expected;
  };
  const Case cases[] = {
      {"count first, ties by word, fourth dropped",
       {{"damn", 2}, {"crap", 2}, {"hell", 5}, {"shit", 1}},
       {{"h***", 5}, {"c***", 2}, {"d***", 2}}},
      {"a prefix before its extension", {{"asshole", 1}, {"ass", 1}}, {{"a**", 1}, {"a******", 1}}},
      {"empty", {}, {}},
      {"one word", {{"bloody hell", 3}}, {{"b***** h***", 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(top_words(c.counts, CensorStyle::Initial), c.expected) << c.name;
  }
  // The style is the caller's: the same counts masked the other way.
  const auto vowels = top_words({{"hell", 5}}, CensorStyle::Vowels);
  ASSERT_EQ(vowels.size(), 1u);
  EXPECT_EQ(vowels[0].censored, "h*ll");
}

TEST(TopWords, WrittenAsCompactField) {
  json::Value o = json::Value::object();
  o["total"] = 3;
  // The quote in the second entry checks that it is escaped. The empty list checks that the field
  // is still written as [] and not left out. The expected text also shows that new fields follow
  // the existing "total" key.
  const std::vector<TopWord> words = {{"h***", 5}, {"c\"*", 2}};
  write_top_words_field(o, "top", words);
  write_top_words_field(o, "none", {});
  EXPECT_EQ(json::to_compact(o),
            R"({"total":3,"top":[{"censored":"h***","count":5},{"censored":"c\"*","count":2}],)"
            R"("none":[]})");
}

TEST(SlipsVsYesterday, ComparesLocalStartDates) {
  ScopedTz tz("Europe/Berlin");
  const Clock now = fixed_clock(at(2024, 3, 31, 10, 0));  // the spring change day
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"nothing filed", {}, 0},
      {"four yesterday, none today", {session_at(at(2024, 3, 30, 9, 0), 60, {{"damn", 4}})}, -4},
      {"today more",
       {session_at(at(2024, 3, 30, 9, 0), 60, {{"damn", 1}}),
        session_at(at(2024, 3, 31, 3, 30), 60, {{"damn", 2}, {"hell", 1}}),
        session_at(at(2024, 3, 31, 9, 0), 60, {{"crap", 1}})},
       3},
      // Started yesterday before midnight, ran into today: counts for yesterday.
      {"across midnight", {session_at(at(2024, 3, 30, 23, 50), 3600, {{"damn", 2}})}, -2},
      {"two days ago is neither", {session_at(at(2024, 3, 29, 23, 59), 60, {{"damn", 9}})}, 0},
      // Sessions after today (a clock set back) are not today either.
      {"tomorrow", {session_at(at(2024, 4, 1, 0, 0), 60, {{"damn", 9}})}, 0},
  };
  // The result is today's slips minus yesterday's. In the "today more" case, today has 2+1+1=4 and
  // yesterday has 1, giving 3.
  for (const auto& c : cases) EXPECT_EQ(slips_vs_yesterday(c.sessions, now), c.expected) << c.name;
}

TEST(SlipsOnDate, UsesTheLocalDateOfTheStart) {
  // 20:00 UTC is already the next day in Kolkata, still the same day in UTC.
  const auto started = *parse_rfc3339("2024-06-01T20:00:00Z");
  const auto june2 = std::chrono::sys_days{std::chrono::year{2024} / 6 / 2};
  {
    ScopedTz tz("Asia/Kolkata");
    const std::vector<Session> s = {session_at(*local_datetime(started.secs), 60, {{"damn", 3}})};
    EXPECT_EQ(slips_on_date(s, june2), 3u);
    EXPECT_EQ(slips_on_date(s, june2 - std::chrono::days{1}), 0u);
  }
  {
    ScopedTz tz("UTC");
    const std::vector<Session> s = {session_at(*local_datetime(started.secs), 60, {{"damn", 3}})};
    EXPECT_EQ(slips_on_date(s, june2), 0u);
  }
}

// Expects the longest gap among the start (0), the sorted offsets and the end. For {1000,
// {10,20,990}} the gaps are 10, 10, 970 and 10, giving 970. For {100, {200}}, 0 to 200 gives 200,
// and the negative tail counts as 0.
TEST(LongestCleanStretch, GapsBetweenSortedOffsets) {
  struct Case {
    std::uint64_t listened;
    std::vector<std::uint32_t> offsets;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {600, {}, 600},         {0, {}, 0},  {600, {100, 400}, 300},
      {600, {400, 100}, 300}, {5, {5}, 5}, {1000, {10, 20, 990}, 970},
      {100, {200}, 200},  // an offset past the end: the tail counts as 0
      {900, {0, 0}, 900},
  };
  for (const auto& c : cases) {
    Session s;
    s.listened_secs = c.listened;
    s.slip_offsets = c.offsets;
    EXPECT_EQ(longest_clean_stretch(s), c.expected) << c.listened;
  }
}

}  // namespace
}  // namespace vx::stats
