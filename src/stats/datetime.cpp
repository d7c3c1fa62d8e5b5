/*
 * Converts between Unix instants, local wall-clock fields and RFC 3339 text, with localtime_r as
 * the only source of the local zone's offset. offset_at turns an instant into its whole-minute
 * offset; local_datetime pairs an instant with it, and local_datetime_from_fields inverts it by
 * testing the offsets in force a day either side. local_fields and local_day add the stored offset
 * and floor-divide by 86400, so they never ask the zone again. parse_rfc3339 uses the written
 * offset only to find the instant, then attaches the local offset.
 */
#include "stats/datetime.h"

#include <array>
#include <cstdio>

namespace vx::stats {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kSecsPerDay = 86'400;

// Floor division for negative instants before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Integer division truncates toward zero, so when the remainder is nonzero and the signs differ
  // the quotient is one too high. Example: -1 / 86400 gives 0 with remainder -1, so q becomes -1,
  // the day before the epoch.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::int32_t> offset_at(std::int64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // A null result here is the only way local_datetime(secs, nanos) yields nothing.
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // Whole minutes only: some historical zones have offsets with seconds.
  return static_cast<std::int32_t>(tm.tm_gmtoff / 60 * 60);
}

std::int64_t civil_secs(int year, int month, int day, int hour, int minute, int second) {
  const sys_days d{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                   std::chrono::day{static_cast<unsigned>(day)}};
  // Fields are counted as if at UTC. Example: 1970-01-02 00:00:01 gives 1 * 86400 + 1 = 86401.
  return std::int64_t{d.time_since_epoch().count()} * kSecsPerDay + hour * 3600 + minute * 60 +
         second;
}

// Reads exactly n ASCII digits starting at pos. It fails without touching out when the text is too
// short or holds a non-digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::optional<DateTime> local_datetime(std::int64_t secs, std::uint32_t nanos) {
  auto off = offset_at(secs);
  if (!off) return std::nullopt;
  return DateTime{secs, nanos, *off};
}

DateTime local_datetime(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Flooring keeps nanos in 0..999'999'999 before 1970. Example: -1 ns gives secs -1 and nanos
  // 999'999'999.
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(ns - secs * 1'000'000'000);
  // Every instant a time_point can hold lies well inside the zone database's range.
  return local_datetime(secs, nanos).value_or(DateTime{secs, nanos, 0});
}

DateTime local_datetime_from_fields(int year, int month, int day, int hour, int minute, int second,
                                    std::uint32_t nanos) {
  // The wall fields are first read as UTC seconds. Each candidate offset off gives the instant
  // wall - off, which is kept only if the zone reports off at that instant.
  const std::int64_t wall = civil_secs(year, month, day, hour, minute, second);
  // Offsets a day before and a day after straddle any single change on that day. They fall back to
  // 0 when the zone cannot place them.
  const std::int32_t before = offset_at(wall - kSecsPerDay).value_or(0);
  const std::int32_t after = offset_at(wall + kSecsPerDay).value_or(0);
  std::optional<std::int64_t> best;
  for (std::int32_t off : {before, after}) {
    const std::int64_t t = wall - off;
    // For a repeated wall time both candidates match and the smaller instant wins. Example: a
    // change from +7200 to +3600 at 01:00 UTC, with wall 02:30: 00:30 UTC and 01:30 UTC both
    // match, so 00:30 UTC is kept.
    if (offset_at(t) == off && (!best || t < *best)) best = t;
  }
  // A skipped wall time: read it with the offset before the change, which
  // lands as far past the change as the wall time was.
  const std::int64_t t = best.value_or(wall - before);
  return DateTime{t, nanos, offset_at(t).value_or(0)};
}

std::chrono::system_clock::time_point to_time_point(const DateTime& dt) {
  using namespace std::chrono;
  return system_clock::time_point{
      duration_cast<system_clock::duration>(seconds{dt.secs} + nanoseconds{dt.nanos})};
}

sys_days local_day(const DateTime& dt) {
  // Adding the offset gives local wall seconds, and flooring puts local times before 1970 on the
  // correct earlier day.
  return sys_days{days{floor_div(dt.secs + dt.offset_secs, kSecsPerDay)}};
}

LocalFields local_fields(const DateTime& dt) {
  const std::int64_t wall = dt.secs + dt.offset_secs;
  const std::int64_t day = floor_div(wall, kSecsPerDay);
  // Because day is floored, in_day stays in 0..86399. Example: wall -1 gives day -1 and in_day
  // 86399, which is 23:59:59 on 1969-12-31.
  const auto in_day = static_cast<int>(wall - day * kSecsPerDay);
  LocalFields f;
  f.date = year_month_day{sys_days{days{day}}};
  f.hour = in_day / 3600;
  f.minute = in_day / 60 % 60;
  f.second = in_day % 60;
  return f;
}

// Unlike local_fields, this asks the zone database about this exact instant, so it follows an
// offset change between two instants.
LocalHour local_hour_of(std::int64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) {
    // Out of the zone database's reach: fall back to UTC arithmetic.
    const std::int64_t day = floor_div(secs, kSecsPerDay);
    const auto in_day = static_cast<int>(secs - day * kSecsPerDay);
    return LocalHour{sys_days{days{day}}, in_day / 3600, in_day};
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  const sys_days date{std::chrono::year{tm.tm_year + 1900} /
                      std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                      std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return LocalHour{date, tm.tm_hour, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec};
}

std::string format_rfc3339(const DateTime& dt) {
  const LocalFields f = local_fields(dt);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int{f.date.year()},
                    unsigned{f.date.month()}, unsigned{f.date.day()}, f.hour, f.minute, f.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (dt.nanos != 0) {
    // The shortest exact group is chosen. Example: 120'000'000 gives ".120", 120'500'000 gives
    // ".120500", and 1 gives ".000000001".
    if (dt.nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", dt.nanos / 1'000'000);
    } else if (dt.nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", dt.nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", dt.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (dt.offset_secs == 0) {
    out += 'Z';
  } else {
    // The sign is written separately from the magnitude in minutes. Example: -19800 gives 330
    // minutes, which prints "-05:30".
    const int mins = dt.offset_secs < 0 ? -dt.offset_secs / 60 : dt.offset_secs / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", dt.offset_secs < 0 ? '-' : '+', mins / 60,
                      mins % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size check precedes the first direct index, s[4]. digits checks its own bounds.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 passes here for leap seconds. The day is checked against its month's length through
  // ymd.ok() below.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year} / std::chrono::month{unsigned(month)} /
                           std::chrono::day{unsigned(day)}};
  if (day < 1 || !ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // Each fraction digit is weighted by a falling power of ten. After nine digits scale reaches
    // 0, so further digits add nothing, which truncates the fraction. Example: ".5" gives
    // 500'000'000.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  // An offset or 'Z' must follow, so text that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // Only the exact form +hh:mm is accepted. The pos + 3 test guards the direct read of s[pos +
    // 3].
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Example: "-05:30" gives -(5 * 60 + 30) * 60 = -19800 seconds.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // A leap second (:60) has no place in Unix time; it is read as the first
  // moment of the next minute.
  const std::int64_t secs = civil_secs(year, month, day, hour, minute, second) - offset;
  auto dt = local_datetime(secs, nanos);
  if (!dt) return std::nullopt;
  // The year limit applies to the local date, so a text dated 9999-12-31 near midnight at UTC can
  // be refused when the local offset moves it into year 10000.
  const int local_year = int{local_date(*dt).year()};
  if (local_year < 0 || local_year > 9999) return std::nullopt;
  return dt;
}

}  // namespace vx::stats
