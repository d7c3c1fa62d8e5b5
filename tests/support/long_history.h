// The stats of a long-time user, for tests and benchmarks of large files.
#pragma once

#include <cstdint>

#include "stats/store.h"

namespace vx::testing {

// `n` sessions of about 280 bytes each in stats.json, one every 15 minutes
// from 1 January 2020 on (200,000 reach into 2025): each 10 minutes long
// with two slips of one word.
stats::Store long_history(std::int64_t n);

}  // namespace vx::testing
