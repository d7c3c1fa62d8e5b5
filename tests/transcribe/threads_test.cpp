// The decode's thread count: the choice over scripted looks at the
// processors.
#include "transcribe/threads.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::transcribe {
namespace {

using namespace std::chrono_literals;

TEST(ThreadCount, AllProcessorsButOneBetweenOneAndEight) {
  struct Case {
    long processors;
    std::int32_t threads;
  };
  for (auto c :
       std::vector<Case>{{-1, 3}, {0, 3}, {1, 1}, {2, 1}, {4, 3}, {9, 8}, {10, 8}, {64, 8}})
    EXPECT_EQ(thread_count_for(c.processors), c.threads) << c.processors << " processors";
}

TEST(ThreadCount, FollowsTheFreeProcessors) {
  struct Case {
    long processors;
    double free;
    std::int32_t threads;
  };
  for (auto c : std::vector<Case>{{8, 8, 7},
                                  {8, 7.6, 7},  // a little background work costs nothing
                                  {8, 7.4, 6},
                                  {8, 4, 3},
                                  {8, 2.4, 1},
                                  {8, 0, 1},
                                  {16, 14, 8},
                                  {2, 2, 1},
                                  {8, -1, 7}})  // nothing measured
    EXPECT_EQ(thread_count_for_free(c.processors, c.free), c.threads)
        << c.processors << " processors, " << c.free << " free";
}

// Looks at processors that go on in windows: each `seconds` long, in which
// others kept `others` processors' worth busy and this process `own`, over
// `processors` of them (0: as many as before).
class ScriptedMeter final : public ProcessorMeter {
 public:
  struct Window {
    double seconds;
    double others = 0;
    double own = 0;
    int processors = 0;
    bool unreadable = false;
  };

  explicit ScriptedMeter(int processors) { now_.processors = list(processors); }
  void then(Window w) { windows_.push_back(w); }

  std::optional<ProcessorTimes> read() override {
    ++reads;
    if (windows_.empty()) return now_;
    const Window w = windows_.front();
    windows_.pop_front();
    if (w.unreadable) return std::nullopt;
    if (w.processors > 0) now_.processors = list(w.processors);
    const auto n = static_cast<double>(now_.processors.size());
    now_.total += n * w.seconds;
    now_.idle += (n - w.others) * w.seconds - w.own;
    now_.own += w.own;
    return now_;
  }

  int reads = 0;

 private:
  static std::vector<int> list(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
  }
  ProcessorTimes now_;
  std::deque<Window> windows_;
};

// Each step is one look at the processors, and for most one choice after it.
TEST(FreeThreads, FollowsTheLoadSinceThePreviousChoice) {
  using W = ScriptedMeter::Window;
  struct Step {
    W window;
    std::int32_t threads;
  };
  struct Case {
    std::string name;
    int processors;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"quiet", 8, {{{1.0}, 7}, {{0.9}, 7}}},
      {"our own decodes are no load", 8, {{{1.0, 0.2, 6.5}, 7}, {{0.5, 0, 3.5}, 7}}},
      {"2x load comes and goes",
       8,
       {{{1.0}, 7},
        {{2.0, 8.0}, 1},
        // Ours share the processors with the load: what we got is ours.
        {{1.0, 7.5, 0.5}, 1},
        {{2.0, 4.0}, 3},  // the load left halfway through
        {{1.0}, 7}}},
      {"half the processors busy", 8, {{{1.0, 4.0}, 3}, {{1.0, 3.6, 0.4}, 3}}},
      {"pinned to two", 2, {{{1.0, 0, 1.0}, 1}, {{1.0, 2.0}, 1}}},
      {"many processors", 16, {{{1.0, 1.0, 8}, 8}, {{1.0, 14.0}, 1}}},
      // Too short a window keeps the choice and grows on.
      {"short windows",
       8,
       {{{1.0, 8.0}, 1}, {{0.04}, 1}, {{0.04}, 1}, {{0.04}, 7}, {{0.06, 8.0}, 7}}},
      {"unreadable figures keep the choice",
       8,
       {{{1.0, 8.0}, 1}, {{0, 0, 0, 0, true}, 1}, {{1.0}, 7}}},
      // A new mask starts a new window; the choice stays within its count.
      {"the mask narrows", 8, {{{1.0}, 7}, {{1.0, 0, 0, 4}, 3}, {{1.0, 4.0, 0, 4}, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<ScriptedMeter>(c.processors);
    auto& meter = *owned;
    int sleeps = 0;
    FreeThreads threads(std::move(owned), 5, [&](std::chrono::nanoseconds) { ++sleeps; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      meter.then(c.steps[i].window);
      EXPECT_EQ(threads.choose(), c.steps[i].threads) << "step " << i;
    }
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(meter.reads, static_cast<int>(c.steps.size()) + 1);
  }
}

// The first choice has no earlier one to keep: it waits until the window says
// enough, and only that once.
TEST(FreeThreads, TheFirstChoiceWaitsForAWindow) {
  using W = ScriptedMeter::Window;
  auto owned = std::make_unique<ScriptedMeter>(8);
  auto& meter = *owned;
  std::vector<std::chrono::nanoseconds> slept;
  FreeThreads threads(std::move(owned), 5, [&](std::chrono::nanoseconds d) { slept.push_back(d); });
  for (auto w : {W{0.02, 8.0}, W{0.01, 8.0}, W{0.01, 8.0}, W{0.07, 8.0}}) meter.then(w);
  EXPECT_EQ(threads.choose(), 1);
  EXPECT_EQ(slept.size(), 3u);
  for (auto d : slept) EXPECT_LE(d, FreeThreads::kMinWindow);
  meter.then({0.02});
  EXPECT_EQ(threads.choose(), 1);  // kept, without waiting
  EXPECT_EQ(slept.size(), 3u);

  // Unreadable figures: the fallback, at once.
  auto unreadable = std::make_unique<ScriptedMeter>(8);
  unreadable->then({0, 0, 0, 0, true});
  unreadable->then({0, 0, 0, 0, true});
  FreeThreads blind(std::move(unreadable), 5,
                    [&](std::chrono::nanoseconds d) { slept.push_back(d); });
  EXPECT_EQ(blind.choose(), 5);
  EXPECT_EQ(slept.size(), 3u);
}

}  // namespace
}  // namespace vx::transcribe
