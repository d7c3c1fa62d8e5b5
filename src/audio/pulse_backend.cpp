/*
 * Answers questions about the PulseAudio server's sources and records from one of them. Each
 * question opens its own Query, a blocking connection driven on the calling thread until a
 * deadline. PulseInputBackend keeps the sources it has heard of in known_, and once any question
 * times out it sets stalled_, so later Query-based questions get a deadline already past and give
 * up at their first wait. A recording runs on a PulseInputStream: open connects on a threaded main
 * loop and waits under its lock for the stream to be ready, start uncorks the stream, and the
 * loop's thread hands each read block to on_block_. Every wait is bounded by a timer that signals
 * the loop at the deadline.
 */
#include "audio/pulse_backend.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vx::audio {

namespace {

constexpr char kClientName[] = "Vexmoor";
// 20 ms, the fragment size asked of the server. At 48000 Hz, mono float32, that is 960 frames, or
// 3840 bytes.
constexpr pa_usec_t kBlockUsec = 20000;

struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
};

SourceInfo copy_source(const pa_source_info& info) {
  SourceInfo s;
  // A source without a name is kept with an empty name, not dropped.
  s.name = info.name ? info.name : "";
  if (info.description) s.description = std::string(info.description);
  // A source that monitors a sink carries that sink's index; a real input carries
  // PA_INVALID_INDEX.
  s.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  s.spec = info.sample_spec;
  return s;
}

using SteadyClock = std::chrono::steady_clock;

// A short-lived connection for questions about the server, driven on the
// calling thread. A server that is alive but does not answer (stopped, or
// stuck) would keep it waiting for ever: every wait ends at the deadline, and
// timed_out() tells the caller so.
class Query {
 public:
  // Any failure on the way leaves ready_ false, and every question then answers nullopt.
  // NOAUTOSPAWN means no server is started just to answer.
  explicit Query(SteadyClock::time_point deadline) : deadline_(deadline) {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (!context_) return;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      // A FAILED or TERMINATED context will never become ready, so waiting longer is pointless.
      if (!PA_CONTEXT_IS_GOOD(state)) return;
      if (!iterate()) return;
    }
  }
  // Disconnects before the last unref, and frees the loop only after the context that uses it is
  // gone.
  ~Query() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool ready() const { return ready_; }
  bool timed_out() const { return timed_out_; }

  // Runs an operation to its end; false when the connection broke or the
  // deadline passed.
  bool finish(pa_operation* op) {
    if (!op) return false;
    bool ok = true;
    // Each iteration may run the operation's callback; on a broken loop or a passed deadline the
    // operation is cancelled so its callback can no longer write into the caller's stack.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!iterate()) {
        pa_operation_cancel(op);
        ok = false;
        break;
      }
    }
    // An operation the library cancelled also counts as a failure.
    if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) ok = false;
    pa_operation_unref(op);
    return ok;
  }

  std::optional<std::vector<SourceInfo>> sources() {
    if (!ready_) return std::nullopt;
    struct Out {
      std::vector<SourceInfo> list;
      bool failed = false;
    } out;
    // Called once per source with eol 0, then once at the end with eol above 0, or with eol below
    // 0 on an error.
    auto cb = [](pa_context*, const pa_source_info* info, int eol, void* user) {
      auto* o = static_cast<Out*>(user);
      if (eol < 0) o->failed = true;
      if (eol == 0 && info) o->list.push_back(copy_source(*info));
    };
    if (!finish(pa_context_get_source_info_list(context_, cb, &out)) || out.failed) {
      return std::nullopt;
    }
    return std::move(out.list);
  }

  std::optional<SourceInfo> source(const std::string& name) {
    if (!ready_) return std::nullopt;
    std::optional<SourceInfo> out;
    auto cb = [](pa_context*, const pa_source_info* info, int eol, void* user) {
      // An unknown name brings only the error call, so out stays empty and the answer is nullopt.
      if (eol == 0 && info) *static_cast<std::optional<SourceInfo>*>(user) = copy_source(*info);
    };
    if (!finish(pa_context_get_source_info_by_name(context_, name.c_str(), cb, &out))) {
      return std::nullopt;
    }
    return out;
  }

  std::optional<std::string> default_source_name() {
    if (!ready_) return std::nullopt;
    std::optional<std::string> out;
    auto cb = [](pa_context*, const pa_server_info* info, void* user) {
      // An empty default name counts as no default.
      if (info && info->default_source_name && *info->default_source_name) {
        *static_cast<std::optional<std::string>*>(user) = std::string(info->default_source_name);
      }
    };
    if (!finish(pa_context_get_server_info(context_, cb, &out))) return std::nullopt;
    return out;
  }

 private:
  // One round of the loop, waiting no later than the deadline; false when
  // the loop failed or the deadline has passed.
  bool iterate() {
    // The deadline is checked before every wait, so a silent server costs at most the time left.
    const auto left = deadline_ - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      timed_out_ = true;
      return false;
    }
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // The time left is passed in microseconds and capped at INT32_MAX, because prepare takes an
    // int; for example, 1.5 s left gives 1500000.
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<std::int64_t>(usec, INT32_MAX))) < 0)
      return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  SteadyClock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  bool timed_out_ = false;
};

// Monitors, and specs with zero channels or rate, yield no config, so such a device has nothing to
// open.
std::optional<InputConfig> config_of(const SourceInfo& source) {
  if (source.monitor || source.spec.channels == 0 || source.spec.rate == 0) return std::nullopt;
  InputConfig config;
  config.channels = source.spec.channels;
  config.rate = source.spec.rate;
  switch (source.spec.format) {
    case PA_SAMPLE_S16NE:
      config.format = SampleFormat::I16;
      break;
    // Float as it is; every other format the server converts to float for us,
    // so that no real microphone is refused.
    default:
      config.format = SampleFormat::F32;
      break;
  }
  return config;
}

// One recording on its own threaded main loop. Every PulseAudio call made from outside the loop's
// thread holds the loop's lock, and the callbacks run on that thread.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(BlockCallback on_block, StreamErrorCallback on_error)
      : on_block_(std::move(on_block)), on_error_(std::move(on_error)) {}

  // Under the lock, the timer and callbacks are removed so the loop thread stops calling into this
  // object. The loop is stopped only after unlocking, because stopping waits for that thread. The
  // objects are released afterwards. The same path cleans up whatever a failed open got as far as
  // creating.
  ~PulseInputStream() override {
    if (loop_) {
      pa_threaded_mainloop_lock(loop_);
      disarm();
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
      }
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (stream_) pa_stream_unref(stream_);
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  // Opens the stream, waiting for the server no later than `deadline`.
  bool open(const std::string& source, const InputConfig& config,
            SteadyClock::time_point deadline) {
    // Stored before arm(), which reads it.
    deadline_ = deadline;
    pa_sample_spec spec{};
    switch (config.format) {
      case SampleFormat::F32:
        spec.format = PA_SAMPLE_FLOAT32NE;
        break;
      case SampleFormat::I16:
        spec.format = PA_SAMPLE_S16NE;
        break;
      default:
        return false;
    }
    spec.rate = config.rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    // Rejects, among others, a zero rate or zero channels before anything is created.
    if (!pa_sample_spec_valid(&spec)) return false;

    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_threaded_mainloop_set_name(loop_, "vexmoor-mic-io");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return false;
    // Each context state change signals the loop, which wakes the wait in open_locked.
    pa_context_set_state_callback(context_, &PulseInputStream::signal_context, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // The loop thread must be running before the lock-and-wait below, or nothing would ever
    // signal.
    if (pa_threaded_mainloop_start(loop_) < 0) return false;

    pa_threaded_mainloop_lock(loop_);
    // Without the timer, a server that never answers would leave pa_threaded_mainloop_wait blocked
    // with no end.
    arm();
    bool ok = open_locked(source, spec);
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  bool timed_out() const { return timed_out_; }

  bool start() override {
    pa_threaded_mainloop_lock(loop_);
    // Starting gets its own full bound, counted from now rather than from open.
    deadline_ = SteadyClock::now() + kAnswerBound;
    arm();
    struct Done {
      PulseInputStream* self;
      bool finished = false;
      bool success = false;
    } done{this};
    // Records the server's answer and wakes the waiting caller; done lives on this stack frame,
    // which the loop below keeps alive until the callback has run or the operation is cancelled.
    auto cb = [](pa_stream*, int success, void* user) {
      auto* d = static_cast<Done*>(user);
      d->finished = true;
      d->success = success != 0;
      pa_threaded_mainloop_signal(d->self->loop_, 0);
    };
    // Uncorks the stream, which was connected corked (START_CORKED), so no blocks arrive before
    // start.
    pa_operation* op = pa_stream_cork(stream_, 0, cb, &done);
    bool ok = false;
    if (op) {
      while (!done.finished && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!wait_locked()) {
          pa_operation_cancel(op);
          break;
        }
      }
      // Success needs both an answer and a positive one; a timeout or a cancelled operation gives
      // false.
      ok = done.finished && done.success;
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

 private:
  bool open_locked(const std::string& source, const pa_sample_spec& spec) {
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      if (!wait_locked()) return false;
    }
    // The context must be READY before a stream can be made on it, hence the wait above.
    stream_ = pa_stream_new(context_, "Microphone", &spec, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

    pa_buffer_attr attr;
    // -1 lets the server choose. Only fragsize is set, and with ADJUST_LATENCY it shapes the size
    // of the blocks that arrive.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kBlockUsec, &spec));
    // Never moved to another source: when the microphone goes away the server
    // moves the stream to the default source, which may be a speaker's
    // monitor, and the session would hear its own beeps. The stream ends
    // instead and the loss is reported.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return false;
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return false;
      if (!wait_locked()) return false;
    }
    // Set only once the stream is ready, so on_state reports a failure to on_error_ only after a
    // successful open; a failure during open returns false instead.
    running_ = true;
    return true;
  }

  // A timer that wakes the waiter at the deadline. Lock held.
  void arm() {
    disarm();
    // A passed deadline gives zero, and the timer then fires at once. For example, a deadline 2 s
    // away gives pa_rtclock_now() + 2000000 µs.
    const auto left = std::max(deadline_ - SteadyClock::now(), SteadyClock::duration::zero());
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timer_ = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          pa_threaded_mainloop_signal(static_cast<PulseInputStream*>(user)->loop_, 0);
        },
        this);
  }
  void disarm() {
    // Freed through the loop's api, lock held like every other loop call.
    if (timer_) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    timer_ = nullptr;
  }

  // Waits, lock held, for the loop's next signal; false once the deadline has
  // passed, so a server that stopped answering cannot hold the caller.
  bool wait_locked() {
    // The timer's signal wakes the wait at the deadline, and the caller's next round lands here
    // and stops.
    if (SteadyClock::now() >= deadline_) {
      timed_out_ = true;
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
    return true;
  }

  static void signal_context(pa_context*, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    // A stream that fails after open is reported with the context's last error; the loop is
    // signalled in every case so waits re-check the state.
    if (self->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
      self->on_error_(pa_strerror(pa_context_errno(self->context_)));
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // Runs on the loop thread with the lock held, so on_block_ must not wait on anything that needs
  // this loop.
  static void on_read(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Drains every fragment that is ready; a zero size means nothing is left.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == nullptr) carries no samples; it is skipped.
      if (data) self->on_block_({static_cast<const std::byte*>(data), bytes});
      // Dropped whether or not it was a hole, or the same fragment would be peeked again.
      pa_stream_drop(stream);
    }
  }

  BlockCallback on_block_;
  StreamErrorCallback on_error_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* timer_ = nullptr;
  SteadyClock::time_point deadline_{};
  bool timed_out_ = false;
  bool running_ = false;
};

class PulseInputBackend final : public InputBackend {
 public:
  // A full listing replaces known_, and each device's id is the source's name.
  std::optional<std::vector<InputDevice>> devices() override {
    Query query(deadline());
    auto sources = query.sources();
    note(query);
    if (!sources) return std::nullopt;
    std::vector<InputDevice> list;
    known_.clear();
    for (auto& source : *sources) {
      list.push_back(InputDevice{source.name, source.description});
      known_[source.name] = std::move(source);
    }
    return list;
  }

  std::optional<InputDevice> default_input() override {
    Query query(deadline());
    auto name = query.default_source_name();
    // Without a default name, the second question is not asked.
    auto source = name ? query.source(*name) : std::nullopt;
    note(query);
    // A monitor as default source is refused, so it is never offered as the default input.
    if (!source || source->monitor) return std::nullopt;
    InputDevice device{source->name, source->description};
    known_[source->name] = std::move(*source);
    return device;
  }

  // config_of yields at most one config, so the list holds zero or one entry.
  std::optional<std::vector<InputConfig>> supported_inputs(const InputDevice& device) override {
    auto source = lookup(device);
    if (!source) return std::nullopt;
    std::vector<InputConfig> configs;
    if (auto config = config_of(*source)) configs.push_back(*config);
    return configs;
  }

  std::optional<InputConfig> default_config(const InputDevice& device) override {
    auto source = lookup(device);
    if (!source) return std::nullopt;
    return config_of(*source);
  }

  std::unique_ptr<InputStream> open_input(const InputDevice& device, const InputConfig& config,
                                          BlockCallback on_block,
                                          StreamErrorCallback on_error) override {
    auto stream = std::make_unique<PulseInputStream>(std::move(on_block), std::move(on_error));
    // The open gets its own bound regardless of stalled_; a timeout here also marks the backend as
    // stalled.
    if (!stream->open(device.id, config, SteadyClock::now() + kAnswerBound)) {
      if (stream->timed_out()) stalled_ = true;
      return nullptr;
    }
    return stream;
  }

  bool stalled() const override { return stalled_; }

 private:
  // What the server said of the device at the last listing, or asked afresh.
  std::optional<SourceInfo> lookup(const InputDevice& device) {
    // A cached device is answered from the last listing without asking the server.
    if (auto it = known_.find(device.id); it != known_.end()) return it->second;
    Query query(deadline());
    auto source = query.source(device.id);
    note(query);
    // Only an answer that was found is cached; a device that is not found is asked about again
    // next time.
    if (source) known_[device.id] = *source;
    return source;
  }

  // Each question gets the whole bound; once one went unanswered, the rest
  // of this handle's questions give up at once.
  SteadyClock::time_point deadline() const {
    // time_point{} is the steady clock's epoch, earlier than now, so the Query's first wait times
    // out at once.
    return stalled_ ? SteadyClock::time_point{} : SteadyClock::now() + kAnswerBound;
  }
  void note(const Query& query) {
    if (query.timed_out()) stalled_ = true;
  }

  std::map<std::string, SourceInfo> known_;
  bool stalled_ = false;
};

}  // namespace

std::shared_ptr<InputBackend> make_pulse_input_backend() {
  return std::make_shared<PulseInputBackend>();
}

std::shared_ptr<InputBackend> system_input_backend() {
  return make_pulse_input_backend();
}

}  // namespace vx::audio
