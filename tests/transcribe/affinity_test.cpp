// The kernel's figures of the processors under a narrowed affinity mask,
// against real load. Run alone (the other tests' work would be load too).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/busy_loops.h"
#include "transcribe/threads.h"

namespace vx::transcribe {
namespace {

using namespace std::chrono_literals;
using vx::testing::BusyLoops;
using vx::testing::pin;

std::vector<int> processors_of(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// A thread of this process that spins on one processor until dropped.
class OwnSpinner {
 public:
  explicit OwnSpinner(int cpu)
      : thread_([this, cpu] {
          pin(0, {cpu});
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~OwnSpinner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The free processors over one 300 ms window of the calling thread's mask.
double free_now(KernelMeter& meter) {
  const auto from = meter.read();
  std::this_thread::sleep_for(300ms);
  const auto to = meter.read();
  if (!from || !to) return -1;
  return free_processors(*from, *to);
}

// Narrowed to half the processors, the meter sees only those: a loop on one
// of them lowers what is free, our own spinning does not, and loops on every
// processor outside the mask leave it free. Other work on the machine can
// only lower what is free, so each check takes the most free of up to 20
// windows, judged only when the mask's processors were free just before and
// just after it; a machine that others keep busy is no place for the test.
TEST(KernelMeter, SeesOnlyTheProcessorsOfTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  const auto all = processors_of(original);
  if (all.size() < 2) GTEST_SKIP() << "needs two processors to narrow the mask";
  const std::vector<int> mine(all.begin(), all.begin() + static_cast<long>(all.size() / 2));
  const std::vector<int> others(all.begin() + static_cast<long>(all.size() / 2), all.end());
  const auto k = static_cast<double>(mine.size());

  // A thread of its own, so the test's others keep their mask.
  std::thread([&] {
    ASSERT_TRUE(pin(0, mine));
    KernelMeter meter;
    const auto look = meter.read();
    ASSERT_TRUE(look.has_value());
    EXPECT_EQ(look->processors, mine);
    EXPECT_EQ(usable_processors(), static_cast<long>(mine.size()));
    EXPECT_EQ(transcriber_thread_count(), thread_count_for(static_cast<long>(mine.size())));

    // The most free in up to 20 windows, stopping at `enough`.
    const auto best_of = [&](double enough) {
      double best = -1;
      for (int i = 0; i < 20 && best < enough; ++i) best = std::max(best, free_now(meter));
      return best;
    };
    const auto quiet = [&] { return best_of(k - 0.25) >= k - 0.25; };
    // What `measure` sees, taken only between two quiet looks: other work
    // that came during it would read as the measured load. Nothing when other
    // work on the machine leaves no quiet moment to judge by.
    const auto between_quiet_looks = [&](auto measure) -> std::optional<double> {
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (!quiet()) continue;
        const double seen = measure();
        if (quiet()) return seen;
      }
      return std::nullopt;
    };
    const auto quiet_count = thread_count_for(static_cast<long>(k));
    // Others' builds on a shared machine leave nothing to judge by.
    const auto busy_one = between_quiet_looks([&] {
      BusyLoops load({mine[0]}, 1, 60s);
      return best_of(k - 1.1);
    });
    if (!busy_one) GTEST_SKIP() << "other work keeps the processors busy";
    {
      SCOPED_TRACE("a loop on one of the mask's processors");
      EXPECT_LE(*busy_one, k - 0.6);
      EXPECT_GE(*busy_one, k - 1.6);
      // Below three processors the count is one anyway.
      if (k >= 3 && quiet_count < 8) {
        EXPECT_LT(thread_count_for_free(static_cast<long>(k), *busy_one), quiet_count);
      }
    }
    // Counted as load, our own spinning would leave at most k - 1 free.
    const auto own = between_quiet_looks([&] {
      OwnSpinner spin(mine[0]);
      return best_of(k - 0.4);
    });
    if (!own) GTEST_SKIP() << "other work keeps the processors busy";
    EXPECT_GE(*own, k - 0.7) << "our own thread spinning on one of them";
    // Counted as load, the loops (twice the mask's processors or more) would
    // leave nothing free. Saturated, the outer processors push the machine's
    // other work onto the mask's: allow for some.
    const auto outside = between_quiet_looks([&] {
      BusyLoops load(others, 2, 60s);
      return best_of(k - 0.4);
    });
    if (!outside) GTEST_SKIP() << "other work keeps the processors busy";
    {
      SCOPED_TRACE("two loops on every processor outside the mask");
      EXPECT_GE(*outside, k / 2);
      if (*outside >= k - 0.4) {
        EXPECT_EQ(thread_count_for_free(static_cast<long>(k), *outside), quiet_count);
      }
    }
  }).join();
}

}  // namespace
}  // namespace vx::transcribe
