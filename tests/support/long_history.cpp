#include "support/long_history.h"

#include <string>
#include <vector>

namespace vx::testing {

// Builds the sessions in memory only. Session i starts i*900 s (15 minutes) after the first, at
// .123 s, and ends 600 s later; for example, i = 4 starts 3600 s in.
stats::Store long_history(std::int64_t n) {
  std::vector<stats::Session> sessions;
  const auto first = stats::local_datetime_from_fields(2020, 1, 1, 8, 0, 0);
  sessions.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    stats::Session s;
    s.started = *stats::local_datetime(first.secs + i * 900, 123'000'000);
    s.ended = stats::local_datetime(first.secs + i * 900 + 600, 456'000'000);
    // The id suffix stays six digits (i = 5 gives 100005) and repeats after 900,000 sessions.
    s.id = "20200101-" + std::to_string(100000 + i % 900000);
    s.name = "8:00 AM session";
    s.listened_secs = 600;
    s.counts["damn"] = 2;
    s.slip_offsets = {31, 402};
    sessions.push_back(std::move(s));
  }
  stats::Store store;
  store.sessions = std::move(sessions);
  return store;
}

}  // namespace vx::testing
