/*
 * Forks child processes that spin on the processor to load the machine, each either free or pinned
 * to one CPU. The destructor kills and reaps every one of them. The helper functions read and set
 * the calling thread's CPU affinity mask.
 */
#include "support/busy_loops.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace vx::testing {

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // If the mask cannot be read, the list is empty; otherwise every CPU number set below
  // CPU_SETSIZE is listed.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool pin(pid_t who, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(who, sizeof set, &set) == 0;
}

BusyLoops::BusyLoops(long count, std::chrono::seconds most) {
  for (long i = 0; i < count; ++i) start(nullptr, most);
  settle();
}

BusyLoops::BusyLoops(const std::vector<int>& cpus, int per_cpu, std::chrono::seconds most) {
  for (int round = 0; round < per_cpu; ++round) {
    for (int cpu : cpus) {
      const std::vector<int> one{cpu};
      start(&one, most);
    }
  }
  settle();
}

void BusyLoops::settle() {
  // Running where the scheduler puts them by the time anything is measured.
  if (!pids_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void BusyLoops::start(const std::vector<int>* cpu, std::chrono::seconds most) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A child that cannot be pinned exits at once with status 1 rather than spin somewhere else.
    if (cpu && !pin(0, *cpu)) _exit(1);
    const time_t until = time(nullptr) + most.count();
    for (unsigned long n = 0;; ++n) {
      asm volatile("" : : "r"(n));  // kept: the loop is the point
      // The clock is read only once every 1,048,576 iterations, so the loop ends on its own
      // shortly after `most` seconds even if the parent never kills it.
      if (n % (1u << 20) == 0 && time(nullptr) > until) _exit(0);
    }
  }
  if (pid > 0) pids_.push_back(pid);
}

BusyLoops::~BusyLoops() {
  // All loops are killed before any is reaped, so they stop together rather than one per wait.
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

}  // namespace vx::testing
