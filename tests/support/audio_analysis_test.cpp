#include "support/audio_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace vx::testing {
namespace {

// A 0.3 s tone as a busy sound server may deliver it: some periods (one
// 1024-frame period at 48 kHz is about 21 ms) played as silence.
struct Dropouts {
  std::string name;
  double hz;
  std::vector<double> silent_at_seconds;
};

class SteadyFrequency : public ::testing::TestWithParam<Dropouts> {};

TEST_P(SteadyFrequency, IsTheTonesOwnThroughDropouts) {
  constexpr std::uint32_t kRate = 48000;
  const auto& c = GetParam();
  auto tone = sine_wave(c.hz, 0.3, kRate, 0.5f);
  for (double at : c.silent_at_seconds) {
    const auto from = static_cast<std::size_t>(at * kRate);
    const auto to = std::min(tone.size(), from + 1024);
    std::fill(tone.begin() + static_cast<std::ptrdiff_t>(from),
              tone.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
  }
  EXPECT_NEAR(steady_frequency(tone, kRate), c.hz, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SteadyFrequency,
    ::testing::Values(Dropouts{"clean", 440.0, {}}, Dropouts{"one_dropout", 440.0, {0.15}},
                      // A period lost in each 100 ms stretch.
                      Dropouts{"one_in_every_tenth", 440.0, {0.04, 0.14, 0.24}},
                      Dropouts{"three_at_300_hz", 300.0, {0.02, 0.1, 0.2}},
                      Dropouts{"a_lower_tone", 430.0, {0.05, 0.15, 0.25}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vx::testing
