#include "channel/linger.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vx::channel {
namespace {

// Long enough for an aborted decode to reach its next look at the deadline on
// a busy machine; short enough that quitting never hangs.
constexpr auto kExitWait = std::chrono::seconds(10);

bool done(const std::shared_future<void>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class Lingering {
 public:
  void add(std::shared_future<void> finished, std::string what) {
    std::lock_guard lock(mutex_);
    std::erase_if(work_, [](const Work& w) { return done(w.finished); });
    work_.push_back({std::move(finished), std::move(what)});
  }

  std::vector<std::string> wait(std::chrono::steady_clock::time_point until) {
    // Work handed over meanwhile (a pump that files its save) is waited for too.
    while (true) {
      std::vector<Work> pending;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(work_, [](const Work& w) { return done(w.finished); });
        pending = work_;
      }
      if (pending.empty()) return {};
      for (const Work& w : pending) {
        if (w.finished.wait_until(until) != std::future_status::ready) return unfinished();
      }
    }
  }

  // For an exit that does not go through wait_for_lingering (std::exit).
  ~Lingering() { wait(std::chrono::steady_clock::now() + kExitWait); }

 private:
  std::vector<std::string> unfinished() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> left;
    for (const Work& w : work_) {
      if (!done(w.finished) && std::find(left.begin(), left.end(), w.what) == left.end()) {
        left.push_back(w.what);
      }
    }
    return left;
  }

  struct Work {
    std::shared_future<void> finished;
    std::string what;
  };
  std::mutex mutex_;
  std::vector<Work> work_;
};

// Made on first use, so it is destroyed (and waits) before the statics of the
// libraries that the work was already using.
Lingering& lingering() {
  static Lingering instance;
  return instance;
}

}  // namespace

void finish_before_exit(std::shared_future<void> finished, std::string what) {
  if (finished.valid()) lingering().add(std::move(finished), std::move(what));
}

std::vector<std::string> wait_for_lingering(std::chrono::steady_clock::time_point until) {
  return lingering().wait(until);
}

}  // namespace vx::channel
