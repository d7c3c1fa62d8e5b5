#include "stats/datetime.h"

#include <gtest/gtest.h>

#include "support.h"

namespace vx::stats {
namespace {
using testing_support::ScopedTz;

// 2024-06-01T12:00:00Z
constexpr std::int64_t kJune1Noon = 1'717'243'200;

struct FormatCase {
  const char* zone;
  std::int64_t secs;
  std::uint32_t nanos;
  const char* text;
};

TEST(DateTimeFormat, WritesLocalTimeFewestFractionDigitsAndOffset) {
  const FormatCase cases[] = {
      {"UTC", kJune1Noon, 0, "2024-06-01T12:00:00Z"},
      {"UTC", kJune1Noon, 120'000'000, "2024-06-01T12:00:00.120Z"},
      {"UTC", kJune1Noon, 123'456'000, "2024-06-01T12:00:00.123456Z"},
      {"UTC", kJune1Noon, 1, "2024-06-01T12:00:00.000000001Z"},
      {"UTC", kJune1Noon, 100'000, "2024-06-01T12:00:00.000100Z"},
      {"Europe/Berlin", kJune1Noon, 0, "2024-06-01T14:00:00+02:00"},
      {"Europe/Berlin", kJune1Noon - 183 * 86'400, 0, "2023-12-01T13:00:00+01:00"},
      {"Asia/Kolkata", kJune1Noon, 999'000'000, "2024-06-01T17:30:00.999+05:30"},
      {"America/St_Johns", kJune1Noon, 0, "2024-06-01T09:30:00-02:30"},
      {"UTC", -1, 500'000'000, "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.zone);
    auto dt = local_datetime(c.secs, c.nanos);
    ASSERT_TRUE(dt.has_value());
    EXPECT_EQ(format_rfc3339(*dt), c.text) << c.zone;
    // What is written reads back as the same instant and offset.
    EXPECT_EQ(parse_rfc3339(c.text), dt) << c.text;
  }
}

struct ParseCase {
  const char* text;
  std::int64_t secs;
  std::uint32_t nanos;
};

TEST(DateTimeParse, AcceptsAnyRfc3339FormKeepingTheInstant) {
  ScopedTz tz("UTC");
  const ParseCase cases[] = {
      {"2024-06-01T12:00:00Z", kJune1Noon, 0},
      {"2024-06-01t12:00:00z", kJune1Noon, 0},
      {"2024-06-01T21:00:00+09:00", kJune1Noon, 0},
      {"2024-06-01T06:30:00-05:30", kJune1Noon, 0},
      {"2024-06-01T12:00:00-00:00", kJune1Noon, 0},
      {"2024-06-01T12:00:00.5Z", kJune1Noon, 500'000'000},
      {"2024-06-01T12:00:00.12Z", kJune1Noon, 120'000'000},
      {"2024-06-01T12:00:00.123456789Z", kJune1Noon, 123'456'789},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2024-06-01T12:00:00.1234567899999Z", kJune1Noon, 123'456'789},
      {"2024-06-01T12:00:00.000000000Z", kJune1Noon, 0},
      // A leap second is read as the start of the next minute.
      {"2016-12-31T23:59:60Z", 1'483'228'800, 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"0000-01-01T00:00:00Z", -62'167'219'200, 0},
      {"9999-12-31T23:59:59Z", 253'402'300'799, 0},
  };
  for (const auto& c : cases) {
    auto dt = parse_rfc3339(c.text);
    ASSERT_TRUE(dt.has_value()) << c.text;
    EXPECT_EQ(dt->secs, c.secs) << c.text;
    EXPECT_EQ(dt->nanos, c.nanos) << c.text;
    EXPECT_EQ(dt->offset_secs, 0) << c.text;
  }
}

TEST(DateTimeParse, RejectsTextThatIsNotADateTimeWithOffset) {
  ScopedTz tz("UTC");
  const char* cases[] = {
      "",
      "2024-06-01",
      "2024-06-01T12:00:00",        // no offset
      "2024-06-01T12:00Z",          // no seconds
      "2024-06-01 12:00:00Z",       // space instead of T
      "2024-06-01T12:00:00.Z",      // empty fraction
      "2024-06-01T12:00:00+0200",   // offset without colon
      "2024-06-01T12:00:00+2:00",   // one-digit offset hour
      "2024-06-01T12:00:00+24:00",  // offset hour out of range
      "2024-06-01T12:00:00+01:60",  // offset minute out of range
      "2024-13-01T12:00:00Z",       // month 13
      "2024-00-01T12:00:00Z",       // month 0
      "2024-06-00T12:00:00Z",       // day 0
      "2023-02-29T12:00:00Z",       // not a leap year
      "2024-04-31T12:00:00Z",       // April has 30 days
      "2024-06-01T24:00:00Z",       // hour 24
      "2024-06-01T12:60:00Z",       // minute 60
      "2024-06-01T12:00:61Z",       // second 61
      "2024-06-01T12:00:00Zjunk",   // trailing text
      " 2024-06-01T12:00:00Z",      // leading space
      "+2024-06-01T12:00:00Z",      // signed year
      "2024-6-01T12:00:00Z",        // short month
      "2024-06-01T12:00:00Z\n",     // trailing newline
      "0000-01-01T00:00:00+00:01",  // local date before year 0
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(DateTimeParse, ConvertsToTheLocalOffsetInForceAtTheInstant) {
  struct Case {
    const char* zone;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Nine hours east read on a machine one hour east (winter) or two (summer).
      {"Europe/Berlin", "2024-01-15T18:00:00+09:00", "2024-01-15T10:00:00+01:00"},
      {"Europe/Berlin", "2024-06-01T18:00:00.250+09:00", "2024-06-01T11:00:00.250+02:00"},
      // Either side of the spring change, the offset follows the instant.
      {"Europe/Berlin", "2024-03-31T00:59:59Z", "2024-03-31T01:59:59+01:00"},
      {"Europe/Berlin", "2024-03-31T01:00:00Z", "2024-03-31T03:00:00+02:00"},
      // The autumn hour that happens twice keeps its two offsets apart.
      {"Europe/Berlin", "2024-10-27T00:30:00Z", "2024-10-27T02:30:00+02:00"},
      {"Europe/Berlin", "2024-10-27T01:30:00Z", "2024-10-27T02:30:00+01:00"},
      {"Asia/Kolkata", "2024-06-01T00:00:00Z", "2024-06-01T05:30:00+05:30"},
      {"UTC", "2024-06-01T05:30:00+05:30", "2024-06-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.zone);
    auto dt = parse_rfc3339(c.in);
    ASSERT_TRUE(dt.has_value()) << c.in;
    EXPECT_EQ(format_rfc3339(*dt), c.out) << c.zone << " " << c.in;
  }
}

TEST(DateTimeFields, WallTimesOnDaylightSavingChangeDays) {
  ScopedTz tz("Europe/Berlin");
  struct Case {
    int day, hour, minute;
    const char* text;
  };
  const Case cases[] = {
      {30, 2, 30, "2024-03-30T02:30:00+01:00"},
      // 02:30 does not exist on the spring day: the clock shows 03:30.
      {31, 2, 30, "2024-03-31T03:30:00+02:00"},
      {31, 3, 0, "2024-03-31T03:00:00+02:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(local_datetime_from_fields(2024, 3, c.day, c.hour, c.minute, 0)),
              c.text);
  }
  // 02:30 happens twice on the autumn day: the first one is taken.
  EXPECT_EQ(format_rfc3339(local_datetime_from_fields(2024, 10, 27, 2, 30, 0)),
            "2024-10-27T02:30:00+02:00");
  const LocalFields f = local_fields(local_datetime_from_fields(2024, 10, 27, 23, 59, 58));
  EXPECT_EQ(f.date, std::chrono::year{2024} / 10 / 27);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  EXPECT_EQ(f.second, 58);
}

TEST(DateTimeClock, TimePointsKeepNanoseconds) {
  ScopedTz tz("Asia/Kolkata");
  const DateTime dt = local_datetime_from_fields(2025, 1, 2, 3, 4, 5, 678'901'234);
  const DateTime back = local_datetime(to_time_point(dt));
  EXPECT_EQ(back, dt);
  EXPECT_EQ(format_rfc3339(back), "2025-01-02T03:04:05.678901234+05:30");
  // Before 1970 the fraction still counts forward from the whole second.
  const DateTime early =
      local_datetime(std::chrono::system_clock::time_point{std::chrono::milliseconds{-1}});
  EXPECT_EQ(early.secs, -1);
  EXPECT_EQ(early.nanos, 999'000'000u);
}

}  // namespace
}  // namespace vx::stats
