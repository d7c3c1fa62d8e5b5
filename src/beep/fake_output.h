// An audio system in memory for tests of the beep thread and of its users. A
// test keeps the FakeAudio, hands fake.system() to the thread, arranges the
// devices and reads back what was played. All of it is safe across threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "beep/output.h"

namespace vx::beep {

// One sound handed to a sink.
struct FakeSound {
  std::string device;
  std::uint32_t rate = 0;
  float volume = 1.0f;  // 1 until the sink's volume is set
  std::vector<float> samples;
  bool detached = false;
};

class FakeAudio : public std::enable_shared_from_this<FakeAudio> {
 public:
  static std::shared_ptr<FakeAudio> create() { return std::shared_ptr<FakeAudio>(new FakeAudio); }

  // An audio system backed by this fake.
  std::unique_ptr<AudioSystem> system();

  // The output devices that open, in the system's order.
  void set_devices(std::vector<std::string> devices);
  // The default device's name; nothing when it cannot be read. The default is
  // tried first when an output is opened (and opens only when it is also one
  // of the devices).
  void set_default(std::optional<std::string> name);
  // The next `count` sinks cannot be created.
  void fail_next_sinks(int count);

  std::vector<FakeSound> sounds() const;
  // The devices opened, in order.
  std::vector<std::string> opened() const;
  int name_reads() const;
  int sinks_created() const;
  // Waits until `count` sounds have been detached.
  bool wait_for_sounds(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  FakeAudio() = default;
  friend class FakeSystem;
  friend class FakeOutput;
  friend class FakeSink;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> devices_;
  std::optional<std::string> default_;
  int failing_sinks_ = 0;
  int name_reads_ = 0;
  int sinks_created_ = 0;
  std::vector<std::string> opened_;
  std::vector<FakeSound> sounds_;
};

}  // namespace vx::beep
