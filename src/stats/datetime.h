// Local date-times of the statistics: instants paired with the local offset in
// force at them, their RFC 3339 text, and the calendar dates they fall on.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::stats {

// "Now", injectable so that tests can fix today and the current hour.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock();

// An instant (seconds since the Unix epoch plus nanoseconds) and the offset
// from UTC of the local clock at that instant, in whole minutes' worth of
// seconds (RFC 3339 cannot carry offset seconds; the instant stays exact).
struct DateTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999
  std::int32_t offset_secs = 0;

  bool operator==(const DateTime&) const = default;
};

// The instant with the local zone's offset in force at it. Nothing when the
// zone database cannot place it (far outside the years 0..9999).
std::optional<DateTime> local_datetime(std::int64_t secs, std::uint32_t nanos = 0);
DateTime local_datetime(std::chrono::system_clock::time_point t);
// The local date-time given by its wall-clock fields; for a wall time that
// happens twice the earlier instant, for one that is skipped the instant the
// clock would show after the change. Mostly for tests and session starts.
DateTime local_datetime_from_fields(int year, int month, int day, int hour, int minute, int second,
                                    std::uint32_t nanos = 0);

// The time point of the instant (nanosecond precision, so years 1678..2261).
std::chrono::system_clock::time_point to_time_point(const DateTime& dt);

// The wall-clock fields of the date-time at its own offset.
struct LocalFields {
  std::chrono::year_month_day date;
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
};
LocalFields local_fields(const DateTime& dt);
inline std::chrono::year_month_day local_date(const DateTime& dt) {
  return local_fields(dt).date;
}
// The same date as a day count, without the calendar arithmetic.
std::chrono::sys_days local_day(const DateTime& dt);

// The local calendar date and hour of an instant, from the zone database.
struct LocalHour {
  std::chrono::sys_days date;
  int hour = 0;
  int seconds_into_day = 0;  // whole seconds since local midnight
};
LocalHour local_hour_of(std::int64_t secs);

// RFC 3339 text: "2024-03-31T01:59:59.120+01:00"; the fraction holds the
// fewest of 3, 6 or 9 digits that keep the instant exact and is left out for a
// whole second; a zero offset is written "Z".
std::string format_rfc3339(const DateTime& dt);
// Reads any RFC 3339 date-time with an offset ("t" and "z" in either case, a
// fraction of any length, beyond nanoseconds truncated). The instant is kept
// and given the local offset in force at it. Nothing for text that is not one,
// or whose local date falls outside the years 0..9999.
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace vx::stats
