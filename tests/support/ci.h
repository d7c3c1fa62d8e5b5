// Whether a missing tool or server may skip a test. In CI (CI set, as CI
// runners and scripts/test.sh do) a test that could not get what it needs
// fails and says why: a skipped test there is a test that did not run. Run by
// hand elsewhere, a missing tool still skips, with the reason.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace vx::testing {

// How long a test waits at most for a server to start, a window to show or a
// process to end. Each wait ends at the event itself (a server's ready
// report, the window's appearance, the exit); this bound is only a safety net
// against a hang, far above what a busy machine takes, never a verdict.
inline constexpr std::chrono::seconds kSafetyNet{120};

inline bool in_ci() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace vx::testing

// Ends the test (or its SetUp) for want of `reason`: a failure in CI, a skip
// elsewhere. For code that includes <gtest/gtest.h>.
#define VX_UNAVAILABLE(reason)                             \
  do {                                                     \
    if (::vx::testing::in_ci()) {                          \
      GTEST_FAIL() << "could not run in CI: " << (reason); \
    } else {                                               \
      GTEST_SKIP() << (reason);                            \
    }                                                      \
  } while (false)
