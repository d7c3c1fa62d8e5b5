// Shared helpers of the statistics tests: a scoped time zone, a fixed clock,
// sessions built from local wall-clock times, and a scratch folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stats/datetime.h"
#include "stats/store.h"
#include "support/temp_folder.h"

namespace vx::stats::testing_support {

// Sets TZ for the life of the object and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

inline DateTime at(int y, int mo, int d, int h, int mi, int s = 0) {
  return local_datetime_from_fields(y, mo, d, h, mi, s);
}

inline Clock fixed_clock(const DateTime& now) {
  const auto tp = to_time_point(now);
  return [tp] { return tp; };
}

inline Session session_at(const DateTime& started, std::uint64_t listened_secs,
                          std::map<std::string, std::uint32_t> counts = {},
                          std::vector<std::uint32_t> offsets = {}, std::string id = "") {
  Session s;
  s.id = id.empty() ? std::to_string(started.secs) : std::move(id);
  s.name = "session " + s.id;
  s.started = started;
  s.ended =
      DateTime{started.secs + static_cast<std::int64_t>(listened_secs), 0, started.offset_secs};
  s.listened_secs = listened_secs;
  s.counts = std::move(counts);
  s.slip_offsets = std::move(offsets);
  return s;
}

using TempFolder = vx::testing::TempFolder;

}  // namespace vx::stats::testing_support
