// Test doubles for the session: an event sink that keeps what it was sent, a
// microphone that never speaks, and the pieces of application state in a
// temporary data folder.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/input_backend.h"
#include "beep/beep.h"
#include "channel/channel.h"
#include "session/commands.h"
#include "session/live.h"
#include "shell/events.h"
#include "stats/datetime.h"
#include "support/temp_folder.h"
#include "transcribe/fakes.h"
#include "words/words.h"

namespace vx::session::testing {

struct SentEvent {
  std::string name;
  std::string payload;
  std::string thread;  // the name of the thread that emitted it

  bool operator==(const SentEvent&) const = default;
};

class CollectingSink final : public shell::EventSink {
 public:
  void emit(std::string_view event, std::string json_payload) override {
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(json_payload), thread});
    }
    changed_.notify_all();
  }

  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "name payload" of each event, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  // The first event named `name` whose payload passes `accept`, waiting up to `timeout`.
  template <typename Accept>
  std::optional<SentEvent> wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                    Accept accept) const {
    std::unique_lock lock(mutex_);
    std::optional<SentEvent> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.name == name && accept(e.payload)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<SentEvent> wait_for(std::string_view name,
                                    std::chrono::milliseconds timeout) const {
    return wait_for(name, timeout, [](const std::string&) { return true; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SentEvent> events_;
};

// One microphone, "Desk Mic", whose stream starts and never delivers audio;
// or no microphone at all. With `start`, starting the stream asks it whether
// it starts.
class SilentInput final : public audio::InputBackend {
 public:
  explicit SilentInput(bool has_device = true, std::function<bool()> start = nullptr)
      : has_device_(has_device), start_(std::move(start)) {}

  std::optional<std::vector<audio::InputDevice>> devices() override {
    if (!has_device_) return std::vector<audio::InputDevice>{};
    return std::vector<audio::InputDevice>{device()};
  }
  std::optional<audio::InputDevice> default_input() override {
    if (!has_device_) return std::nullopt;
    return device();
  }
  std::optional<std::vector<audio::InputConfig>> supported_inputs(
      const audio::InputDevice&) override {
    return std::vector<audio::InputConfig>{config()};
  }
  std::optional<audio::InputConfig> default_config(const audio::InputDevice&) override {
    return config();
  }
  std::unique_ptr<audio::InputStream> open_input(const audio::InputDevice&,
                                                 const audio::InputConfig&, audio::BlockCallback,
                                                 audio::StreamErrorCallback) override {
    return std::make_unique<Stream>(start_);
  }

 private:
  struct Stream final : audio::InputStream {
    explicit Stream(std::function<bool()> starts) : starts_(std::move(starts)) {}
    bool start() override { return !starts_ || starts_(); }
    std::function<bool()> starts_;
  };
  static audio::InputDevice device() { return {"desk", "Desk Mic"}; }
  static audio::InputConfig config() { return {1, 16000, audio::SampleFormat::F32}; }
  bool has_device_;
  std::function<bool()> start_;
};

// One microphone, "Desk Mic", whose stream, once started, keeps delivering a
// loud tone in 100 ms blocks of 16 kHz mono, five times faster than real time,
// until it is dropped.
class ToneInput final : public audio::InputBackend {
 public:
  std::optional<std::vector<audio::InputDevice>> devices() override {
    return std::vector<audio::InputDevice>{device()};
  }
  std::optional<audio::InputDevice> default_input() override { return device(); }
  std::optional<std::vector<audio::InputConfig>> supported_inputs(
      const audio::InputDevice&) override {
    return std::vector<audio::InputConfig>{config()};
  }
  std::optional<audio::InputConfig> default_config(const audio::InputDevice&) override {
    return config();
  }
  std::unique_ptr<audio::InputStream> open_input(const audio::InputDevice&,
                                                 const audio::InputConfig&,
                                                 audio::BlockCallback on_block,
                                                 audio::StreamErrorCallback) override {
    return std::make_unique<Stream>(std::move(on_block));
  }

 private:
  class Stream final : public audio::InputStream {
   public:
    explicit Stream(audio::BlockCallback on_block) : on_block_(std::move(on_block)) {}
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    bool start() override {
      thread_ = std::thread([this] {
        std::vector<float> block(1'600);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? -0.3f : 0.3f;
        while (!stop_) {
          on_block_(std::as_bytes(std::span<const float>(block)));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      return true;
    }

   private:
    audio::BlockCallback on_block_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
  static audio::InputDevice device() { return {"desk", "Desk Mic"}; }
  static audio::InputConfig config() { return {1, 16000, audio::SampleFormat::F32}; }
};

using TempFolder = vx::testing::TempFolder;

// The application state's pieces for the session, over `data_folder`: the
// default settings with the given model size, the built-in word lists, an
// empty store, a beep channel whose receiving side the test holds, a
// silent microphone, a fake monotonic clock and a fixed wall clock.
struct TestEnv {
  explicit TestEnv(const std::filesystem::path& data_folder,
                   settings::ModelSize model = settings::ModelSize::Tiny);

  SessionEnv env;
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<transcribe::testing::FakeClock> clock =
      std::make_shared<transcribe::testing::FakeClock>();
  channel::Receiver<beep::BeepRequest> beeps;
};

// The answer's compact JSON, or "error: " and the message.
std::string text_of(const SnapshotAnswer& answer);

// A wall clock that always reads `at`.
stats::Clock fixed_wall_clock(stats::DateTime at);

// Puts a speech model that loads and always says " well damn it" in the
// data folder as the real file of `size`; it is long enough for the
// installed check of the tiny model.
void install_scripted_model(const std::filesystem::path& data_folder,
                            settings::ModelSize size = settings::ModelSize::Tiny);

// Puts a model with the real dimensions of the English model of `size`
// (random weights, full audio context) in the data folder as that size's
// file; it says " well damn it". A decode costs what the real model's does:
// the tiny one primes for seconds on one processor. Tiny, base and small
// only.
void install_real_size_model(const std::filesystem::path& data_folder, settings::ModelSize size);

// A file longer than the model's minimum that is not a model.
void install_invalid_model(const std::filesystem::path& data_folder,
                           settings::ModelSize size = settings::ModelSize::Tiny);

}  // namespace vx::session::testing
