#include "channel/linger.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace vx::channel {
namespace {

// Long enough for an aborted decode to reach its next look at the deadline on
// a busy machine; short enough that quitting never hangs.
constexpr auto kExitWait = std::chrono::seconds(10);

class Lingering {
 public:
  void add(std::shared_future<void> finished) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](const std::shared_future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    threads_.push_back(std::move(finished));
  }
  ~Lingering() {
    std::lock_guard lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    for (const auto& f : threads_) f.wait_until(until);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_future<void>> threads_;
};

// Made on first use, so it is destroyed (and waits) before the statics of the
// libraries those threads were already using.
Lingering& lingering() {
  static Lingering instance;
  return instance;
}

}  // namespace

void finish_before_exit(std::shared_future<void> finished) {
  if (finished.valid()) lingering().add(std::move(finished));
}

}  // namespace vx::channel
