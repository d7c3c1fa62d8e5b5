/*
 * Chooses the thread count for each decode. thread_count_for sets the ceiling for a quiet machine.
 * KernelMeter reads one snapshot of the /proc/stat lines for the processors in the affinity mask,
 * plus this process's rusage time. free_processors turns two snapshots into processors' worth of
 * free time. FreeThreads keeps the previous snapshot in from_, compares each new one with it, and
 * changes count_ only when enough time has passed between them.
 */
#include "transcribe/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace vx::transcribe {

// For example, 4 processors give 3 threads and 16 give 8, because of the cap.
std::int32_t thread_count_for(long processors) {
  if (processors <= 0) return 3;
  if (processors == 1) return 1;
  return static_cast<std::int32_t>(std::min(processors - 1, 8L));
}

long usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return sysconf(_SC_NPROCESSORS_ONLN);
}

std::int32_t transcriber_thread_count() {
  return thread_count_for(usable_processors());
}

namespace {

// The processor lines ("cpuN ...") lead /proc/stat; the interrupt counts
// after them can be long, so reading stops once they begin.
bool read_processor_lines(std::string& text) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  std::array<char, 4096> chunk;
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Searching from 4 bytes before the new data still finds a "\nintr" that is split across two
    // reads.
    const std::size_t searched = text.size() > 4 ? text.size() - 4 : 0;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    if (text.find("\nintr", searched) != std::string::npos) break;
  }
  ::close(fd);
  return true;
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

std::optional<ProcessorTimes> KernelMeter::read() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const bool masked = sched_getaffinity(0, sizeof set, &set) == 0;
  std::string text;
  if (!read_processor_lines(text)) return std::nullopt;
  // Read once per process, since the tick rate does not change while it runs.
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (!(ticks_per_second > 0)) return std::nullopt;

  ProcessorTimes times;
  unsigned long long total = 0, idle = 0;
  const char* p = text.c_str();
  // Only the leading lines that start with "cpu" are parsed; the first other line ends the loop.
  while (std::strncmp(p, "cpu", 3) == 0) {
    char* end = nullptr;
    const unsigned long cpu = std::strtoul(p + 3, &end, 10);
    // "cpu " is the sum of all: not a processor of its own.
    if (end != p + 3 && cpu < CPU_SETSIZE && (!masked || CPU_ISSET(cpu, &set))) {
      // user nice system idle iowait irq softirq steal; guest time is
      // already in user.
      std::array<unsigned long long, 8> field{};
      const char* at = end;
      // A missing trailing field makes strtoull return 0 without moving the pointer, so absent
      // fields add nothing to the total.
      for (auto& f : field) {
        char* next = nullptr;
        f = std::strtoull(at, &next, 10);
        at = next;
      }
      for (auto f : field) total += f;
      // The idle and iowait fields together count as idle.
      idle += field[3] + field[4];
      times.processors.push_back(static_cast<int>(cpu));
    }
    p = std::strchr(p, '\n');
    if (!p) break;
    ++p;
  }
  if (times.processors.empty()) return std::nullopt;
  times.total = static_cast<double>(total) / ticks_per_second;
  times.idle = static_cast<double>(idle) / ticks_per_second;

  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  times.own = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  return times;
}

double free_processors(const ProcessorTimes& from, const ProcessorTimes& to) {
  const auto n = static_cast<double>(to.processors.size());
  const double total = to.total - from.total;
  // When no time has passed, or the counters went backwards, every processor counts as free.
  if (!(total > 0)) return n;
  const double idle = std::clamp(to.idle - from.idle, 0.0, total);
  // Our own work kept the processors from being idle, not someone else's.
  const double own = std::clamp(to.own - from.own, 0.0, total - idle);
  // For example, with 4 processors, a total of 40 s, 10 s idle and 10 s own, the result is 4 * 20
  // / 40 = 2 processors free.
  return n * (idle + own) / total;
}

std::int32_t thread_count_for_free(long processors, double free) {
  const std::int32_t most = thread_count_for(processors);
  if (!(free >= 0)) return most;
  // With 8 processors, free = 2.4 rounds to 2, minus 1 gives 1; free = 5.6 gives 5. Both are
  // clamped to between 1 and 7. A NaN free returns the ceiling at the earlier check.
  const long fit = std::lround(std::min(free, static_cast<double>(processors))) - 1;
  return static_cast<std::int32_t>(std::clamp(fit, 1L, static_cast<long>(most)));
}

FreeThreads::FreeThreads(std::unique_ptr<ProcessorMeter> meter, std::int32_t fallback, Sleep sleep)
    : meter_(std::move(meter)), sleep_(std::move(sleep)), count_(fallback) {
  // This snapshot starts the first window, which also covers the time spent making the decoder; it
  // may be empty.
  from_ = meter_->read();
}

FreeThreads::FreeThreads()
    : FreeThreads(std::make_unique<KernelMeter>(), transcriber_thread_count(),
                  [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

std::int32_t FreeThreads::choose() {
  const auto window = [this](const ProcessorTimes& to) {
    // Elapsed seconds per processor, because total is summed over all the processors.
    return (to.total - from_->total) / static_cast<double>(to.processors.size());
  };
  const double min_window = std::chrono::duration<double>(kMinWindow).count();
  auto to = meter_->read();
  if (to && from_ && to->processors == from_->processors && !chosen_) {
    // Only the first choice waits, and only this once: in steps, so that the
    // kernel's ticks are not outrun.
    for (int step = 0; step < 20 && window(*to) < min_window; ++step) {
      sleep_(kMinWindow / 10);
      to = meter_->read();
      if (!to || to->processors != from_->processors) break;
    }
  }
  chosen_ = true;
  if (!to) return count_;
  // With no earlier snapshot, or a changed processor set, this snapshot starts a new window, and
  // the count is capped to the new set's ceiling.
  if (!from_ || to->processors != from_->processors) {
    from_ = std::move(to);
    count_ = std::min(count_, thread_count_for(static_cast<long>(from_->processors.size())));
    return count_;
  }
  // from_ is kept, so the next call measures over a longer window.
  if (window(*to) < min_window) return count_;
  count_ =
      thread_count_for_free(static_cast<long>(to->processors.size()), free_processors(*from_, *to));
  // This snapshot becomes the start of the next window.
  from_ = std::move(to);
  return count_;
}

}  // namespace vx::transcribe
