// How many threads a decode gets. ggml's workers wait for each other by
// spinning at every step of the model, so a worker that has to share its
// processor stalls all the others: on a busy machine fewer workers finish
// sooner. Load comes and goes while a session runs, so the count is chosen
// again before every decode, from what the processors this process may run
// on left free since the previous choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vx::transcribe {

// All but one of `processors`, between 1 and 8; 3 when the count is unknown
// (0 or less).
std::int32_t thread_count_for(long processors);

// The processors this thread may run on (its affinity mask), or all those
// online when the mask cannot be read.
long usable_processors();
// thread_count_for(usable_processors()): the count on a quiet machine.
std::int32_t transcriber_thread_count();

// Cumulative times of the processors this process may run on, from one look
// at the kernel.
struct ProcessorTimes {
  std::vector<int> processors;  // usable and online, ascending
  double total = 0;             // seconds accounted on them, summed over them
  double idle = 0;              // of which idle or waiting for I/O
  double own = 0;               // CPU seconds this process has used
};

class ProcessorMeter {
 public:
  virtual ~ProcessorMeter() = default;
  // Nothing when the kernel's figures cannot be read.
  virtual std::optional<ProcessorTimes> read() = 0;
};

// /proc/stat's lines of the processors in the calling thread's affinity mask,
// and this process's own time from getrusage.
class KernelMeter final : public ProcessorMeter {
 public:
  std::optional<ProcessorTimes> read() override;
};

// Processors' worth of time left free between two looks over the same
// processors: their idle time plus this process's own, whose work is no load
// against it, over the time that passed. Between 0 and the processor count.
double free_processors(const ProcessorTimes& from, const ProcessorTimes& to);

// The count for `free` processors' worth of free time on `processors` usable
// ones: that many rounded, less one, within 1 and thread_count_for(processors).
std::int32_t thread_count_for_free(long processors, double free);

// Asked once before every decode.
class ThreadChoice {
 public:
  virtual ~ThreadChoice() = default;
  virtual std::int32_t choose() = 0;
};

class FixedThreads final : public ThreadChoice {
 public:
  explicit FixedThreads(std::int32_t count) : count_(count) {}
  std::int32_t choose() override { return count_; }

 private:
  std::int32_t count_;
};

// Chooses from the meter's window since the previous choice. A window shorter
// than kMinWindow says little (the kernel counts in 10 ms ticks): the choice
// stays and the window grows on. The first choice, which has no earlier one,
// waits for such a window. Unreadable figures keep the choice; a changed
// affinity mask starts a new window.
class FreeThreads final : public ThreadChoice {
 public:
  static constexpr std::chrono::nanoseconds kMinWindow = std::chrono::milliseconds(100);
  using Sleep = std::function<void(std::chrono::nanoseconds)>;

  // Takes the first look. `fallback` is the count while nothing could be
  // measured.
  FreeThreads(std::unique_ptr<ProcessorMeter> meter, std::int32_t fallback, Sleep sleep);
  // The kernel's figures, from now on.
  FreeThreads();

  std::int32_t choose() override;

 private:
  std::unique_ptr<ProcessorMeter> meter_;
  Sleep sleep_;
  std::optional<ProcessorTimes> from_;
  std::int32_t count_;
  bool chosen_ = false;
};

}  // namespace vx::transcribe
