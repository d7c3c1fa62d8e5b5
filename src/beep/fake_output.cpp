/*
 * Keeps a simulated audio system in memory: FakeSystem picks a device from the FakeAudio's list,
 * each FakeOutput makes sinks on that device, and each FakeSink gathers its volume and samples on
 * its own until detach copies them into the shared record. All three hold the FakeAudio by shared
 * pointer and touch its fields only under its mutex.
 */
#include "beep/fake_output.h"

#include <algorithm>

namespace vx::beep {

class FakeSink final : public PlaybackSink {
 public:
  FakeSink(std::shared_ptr<FakeAudio> fake, std::string device, std::uint32_t rate)
      : fake_(std::move(fake)) {
    sound_.device = std::move(device);
    sound_.rate = rate;
  }
  void set_volume(float gain) override { sound_.volume = gain; }
  void append(std::vector<float> samples) override {
    sound_.samples.insert(sound_.samples.end(), samples.begin(), samples.end());
  }
  // Until detach nothing reaches sounds(); a sink destroyed without it leaves no record, and the
  // record is a copy, so later appends are not seen.
  void detach() override {
    sound_.detached = true;
    {
      std::lock_guard lock(fake_->mutex_);
      fake_->sounds_.push_back(sound_);
    }
    fake_->changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeAudio> fake_;
  FakeSound sound_;
};

class FakeOutput final : public AudioOutput {
 public:
  FakeOutput(std::shared_ptr<FakeAudio> fake, std::string device)
      : fake_(std::move(fake)), device_(std::move(device)) {}

  std::unique_ptr<PlaybackSink> create_sink(std::uint32_t sample_rate) override {
    std::lock_guard lock(fake_->mutex_);
    // Refusals are spent before the device check, on any call that reaches here, so
    // fail_next_sinks(2) makes the next two calls return nullptr; sinks_created counts successes
    // only.
    if (fake_->failing_sinks_ > 0) {
      --fake_->failing_sinks_;
      return nullptr;
    }
    // A device that has gone away takes no more sinks.
    const auto& devices = fake_->devices_;
    if (std::find(devices.begin(), devices.end(), device_) == devices.end()) return nullptr;
    ++fake_->sinks_created_;
    return std::make_unique<FakeSink>(fake_, device_, sample_rate);
  }
  std::string device() const override { return device_; }

 private:
  std::shared_ptr<FakeAudio> fake_;
  std::string device_;
};

class FakeSystem final : public AudioSystem {
 public:
  explicit FakeSystem(std::shared_ptr<FakeAudio> fake) : fake_(std::move(fake)) {}

  std::unique_ptr<AudioOutput> open_output() override {
    std::lock_guard lock(fake_->mutex_);
    const auto& devices = fake_->devices_;
    std::optional<std::string> chosen;
    // The default wins only when it is also listed: devices {a, b} with default c opens a; with no
    // devices nothing opens.
    if (fake_->default_ &&
        std::find(devices.begin(), devices.end(), *fake_->default_) != devices.end()) {
      chosen = fake_->default_;
    } else if (!devices.empty()) {
      chosen = devices.front();
    }
    if (!chosen) return nullptr;
    fake_->opened_.push_back(*chosen);
    return std::make_unique<FakeOutput>(fake_, *chosen);
  }

  std::optional<std::string> default_output_device_name() override {
    std::lock_guard lock(fake_->mutex_);
    ++fake_->name_reads_;
    return fake_->default_;
  }

 private:
  std::shared_ptr<FakeAudio> fake_;
};

std::unique_ptr<AudioSystem> FakeAudio::system() {
  return std::make_unique<FakeSystem>(shared_from_this());
}

void FakeAudio::set_devices(std::vector<std::string> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeAudio::set_default(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_ = std::move(name);
}

void FakeAudio::fail_next_sinks(int count) {
  std::lock_guard lock(mutex_);
  // Replaces any refusals left rather than adding to them.
  failing_sinks_ = count;
}

std::vector<FakeSound> FakeAudio::sounds() const {
  std::lock_guard lock(mutex_);
  return sounds_;
}

std::vector<std::string> FakeAudio::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int FakeAudio::name_reads() const {
  std::lock_guard lock(mutex_);
  return name_reads_;
}

int FakeAudio::sinks_created() const {
  std::lock_guard lock(mutex_);
  return sinks_created_;
}

bool FakeAudio::wait_for_sounds(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so sounds already recorded return true at once; false means
  // the timeout passed short of count.
  return changed_.wait_for(lock, timeout, [&] { return sounds_.size() >= count; });
}

}  // namespace vx::beep
