// Load for tests and benchmarks that need a busy machine: processes (not
// threads, whose time would count as the caller's own) that spin until the
// object is dropped, or for a while at most, whatever happens to the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace vx::testing {

// The processors the calling thread may run on (its affinity mask).
std::vector<int> usable_cpus();

// Pins thread or process `who` (0: the caller) to `cpus`; false on failure.
bool pin(pid_t who, const std::vector<int>& cpus);

// Keeps the calling thread, and the threads it starts meanwhile, on `cpus`;
// gives it back the processors it had when dropped.
class Pinned {
 public:
  explicit Pinned(const std::vector<int>& cpus) : before_(usable_cpus()), ok_(pin(0, cpus)) {}
  ~Pinned() {
    if (ok_) pin(0, before_);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  bool ok() const { return ok_; }

 private:
  std::vector<int> before_;
  bool ok_;
};

class BusyLoops {
 public:
  // `count` loops, each free to run where the caller may.
  explicit BusyLoops(long count, std::chrono::seconds most = std::chrono::seconds(300));
  // One loop pinned to each processor of `cpus`, `per_cpu` times over.
  BusyLoops(const std::vector<int>& cpus, int per_cpu,
            std::chrono::seconds most = std::chrono::seconds(300));
  ~BusyLoops();
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t size() const { return pids_.size(); }

 private:
  void start(const std::vector<int>* cpu, std::chrono::seconds most);
  void settle();
  std::vector<pid_t> pids_;
};

}  // namespace vx::testing
