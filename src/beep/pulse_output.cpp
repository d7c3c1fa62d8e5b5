#include "beep/pulse_output.h"

#include "beep/beep.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <stdexcept>
#include <utility>

namespace vx::beep {
namespace {

constexpr pa_usec_t kAnswerBoundUsec =
    std::chrono::duration_cast<std::chrono::microseconds>(kAnswerBound).count();

// One connection to the server: a threaded main loop and its context. Every
// call into libpulse is made with the loop's lock held; callbacks run on the
// loop's thread and wake waiters with pa_threaded_mainloop_signal.
class Connection {
 public:
  static std::shared_ptr<Connection> open(std::shared_ptr<const PulseOptions> options) {
    auto c = std::shared_ptr<Connection>(new Connection(std::move(options)));
    return c->connect() ? c : nullptr;
  }

  ~Connection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    playing_.clear();  // stops what still plays on this connection
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // False once the server failed, or left a question unanswered for the
  // bound: a stopped server must not hold the beep thread, and the next use
  // connects afresh (which works again as soon as the server does).
  bool usable() {
    Lock lock(loop_);
    return !stalled_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  std::optional<std::string> default_sink_name() {
    struct Query {
      pa_threaded_mainloop* loop;
      std::optional<std::string> name;
    } query{loop_, std::nullopt};
    Lock lock(loop_);
    if (stalled_) return std::nullopt;
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* raw) {
          auto* q = static_cast<Query*>(raw);
          if (info && info->default_sink_name && *info->default_sink_name) {
            q->name = info->default_sink_name;
          }
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    wait(op);
    return query.name;
  }

  // The sinks' names in the server's order.
  std::vector<std::string> sink_names() {
    struct Query {
      pa_threaded_mainloop* loop;
      std::vector<std::string> names;
    } query{loop_, {}};
    Lock lock(loop_);
    if (stalled_) return {};
    auto* op = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int, void* raw) {
          auto* q = static_cast<Query*>(raw);
          if (info && info->name) q->names.emplace_back(info->name);
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    wait(op);
    return query.names;
  }

  // A playback stream on `sink`, connected and corked; nullptr when the server
  // refuses it. Called without the lock.
  pa_stream* connect_stream(const std::string& sink, std::uint32_t rate) {
    pa_stream* s = begin_stream(sink, rate);
    return s && await_stream(s) ? s : nullptr;
  }

  // Starts connecting a corked playback stream on `sink` without waiting for
  // the server; nullptr when it cannot even be asked. Called without the lock.
  pa_stream* begin_stream(const std::string& sink, std::uint32_t rate) {
    Lock lock(loop_);
    if (stalled_) return nullptr;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
    if (!pa_sample_spec_valid(&spec)) return nullptr;
    // No media role: desktops route "event" streams through the system-sounds
    // volume, which would silence the beeps along with the alerts.
    pa_stream* s = pa_stream_new(context_, "beep", &spec, nullptr);
    if (!s) return nullptr;
    pa_stream_set_state_callback(
        s,
        [](pa_stream*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // A short target buffer: the sound starts promptly and is fed as it plays.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(s, sink.c_str(), &attr, flags, nullptr, nullptr) != 0) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      return nullptr;
    }
    return s;
  }

  // Waits until a stream from begin_stream is ready; false (and the stream
  // released) when the server refused or ended it. Called without the lock.
  bool await_stream(pa_stream* s) {
    Lock lock(loop_);
    bool ok = !stalled_;
    Timer timer(*this);
    while (ok) {
      const auto state = pa_stream_get_state(s);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state) || !timer.wait()) {
        ok = false;
        break;
      }
    }
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (!ok) {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    return ok;
  }

  // Ends a stream that never played. Called without the lock.
  void drop_stream(pa_stream* s) {
    Lock lock(loop_);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }

  void set_volume(pa_stream* s, float gain) {
    Lock lock(loop_);
    pa_cvolume volume;
    pa_cvolume_set(&volume, 1, pa_sw_volume_from_linear(static_cast<double>(gain)));
    auto* op = pa_context_set_sink_input_volume(context_, pa_stream_get_index(s), &volume, nullptr,
                                                nullptr);
    if (op) pa_operation_unref(op);
  }

  // Hands a corked stream and its samples to the loop: they are written as the
  // server asks for them, the stream is started, drained and then released.
  void play_detached(pa_stream* s, std::vector<float> samples) {
    Lock lock(loop_);
    playing_.emplace_back(this, s, std::move(samples));
    auto it = std::prev(playing_.end());
    it->self = it;
    it->start();
  }

  pa_threaded_mainloop* loop() const { return loop_; }

 private:
  // A sound handed to the loop. Lives in playing_ until its stream has drained
  // or failed; only touched with the loop's lock held.
  struct Playback {
    Playback(Connection* c, pa_stream* s, std::vector<float> data)
        : owner(c), stream(s), samples(std::move(data)) {}
    ~Playback() {
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_started_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    void start() {
      pa_stream_set_write_callback(
          stream,
          [](pa_stream*, std::size_t, void* raw) {
            static_cast<void>(static_cast<Playback*>(raw)->feed());
          },
          this);
      pa_stream_set_state_callback(
          stream,
          [](pa_stream* st, void* raw) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(st))) static_cast<Playback*>(raw)->finish();
          },
          this);
      if (owner->options_->on_playback_started) {
        pa_stream_set_started_callback(
            stream,
            [](pa_stream*, void* raw) {
              static_cast<Playback*>(raw)->owner->options_->on_playback_started();
            },
            this);
      }
      if (!feed()) return;
      if (auto* op = pa_stream_cork(stream, 0, nullptr, nullptr)) pa_operation_unref(op);
    }

    // Writes what the server has room for; false when the sound ended (and
    // this object is gone).
    bool feed() {
      if (draining || finished) return !finished;
      const std::size_t total = samples.size() * sizeof(float);
      const auto* bytes = reinterpret_cast<const char*>(samples.data());
      std::size_t writable = pa_stream_writable_size(stream);
      if (written == 0) {
        // The first write goes beyond the small target buffer: with the sound
        // (or half the server's queue) already there, a busy machine cannot
        // starve it. The rest follows as the server asks for it.
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
        if (attr && attr->maxlength != static_cast<std::uint32_t>(-1)) {
          writable = std::max<std::size_t>(writable, attr->maxlength / 2);
        }
      }
      while (written < total && writable > 0 && writable != static_cast<std::size_t>(-1)) {
        std::size_t n = std::min(writable, total - written);
        n -= n % sizeof(float);
        if (n == 0) break;
        if (pa_stream_write(stream, bytes + written, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
          finish();
          return false;
        }
        written += n;
        writable = pa_stream_writable_size(stream);
      }
      if (written >= total) {
        draining = true;
        auto* op = pa_stream_drain(
            stream, [](pa_stream*, int, void* raw) { static_cast<Playback*>(raw)->finish(); },
            this);
        if (!op) {
          finish();
          return false;
        }
        pa_operation_unref(op);
      }
      return true;
    }

    // Releases the sound; erasing it from the list destroys this object.
    void finish() {
      if (finished) return;
      finished = true;
      owner->playing_.erase(self);
    }

    Connection* owner;
    pa_stream* stream;
    std::vector<float> samples;
    std::size_t written = 0;
    bool draining = false;
    bool finished = false;
    std::list<Playback>::iterator self;
  };

  explicit Connection(std::shared_ptr<const PulseOptions> options) : options_(std::move(options)) {}

  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vexmoor");
    if (!context_) return false;
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    Lock lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    Timer timer(*this);
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state) || !timer.wait()) return false;
    }
  }

  // Wakes a waiter of the loop's lock once the bound for one answer of the
  // server has passed. Made and dropped with the lock held.
  class Timer {
   public:
    explicit Timer(Connection& c) : c_(c) {
      event_ = pa_context_rttime_new(
          c_.context_, pa_rtclock_now() + kAnswerBoundUsec,
          [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* raw) {
            auto* t = static_cast<Timer*>(raw);
            t->fired_ = true;
            pa_threaded_mainloop_signal(t->c_.loop_, 0);
          },
          this);
    }
    ~Timer() {
      if (event_) pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Waits for the loop's next signal; false (and the connection stalled)
    // once the bound has passed.
    bool wait() {
      if (!fired_) pa_threaded_mainloop_wait(c_.loop_);
      if (fired_) c_.stalled_ = true;
      return !fired_;
    }

   private:
    Connection& c_;
    pa_time_event* event_ = nullptr;
    bool fired_ = false;
  };

  // Waits, lock held, for an operation to end (or the connection to fail, or
  // the server to leave it unanswered for the bound).
  void wait(pa_operation* op) {
    if (!op) return;
    Timer timer(*this);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      if (!timer.wait()) {
        pa_operation_cancel(op);
        break;
      }
    }
    pa_operation_unref(op);
  }

  std::shared_ptr<const PulseOptions> options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::list<Playback> playing_;
  bool stalled_ = false;  // under the loop's lock
};

class PulseSink final : public PlaybackSink {
 public:
  PulseSink(std::shared_ptr<Connection> connection, pa_stream* stream)
      : connection_(std::move(connection)), stream_(stream) {}
  ~PulseSink() override {
    if (stream_) connection_->drop_stream(stream_);
  }
  PulseSink(const PulseSink&) = delete;
  PulseSink& operator=(const PulseSink&) = delete;

  void set_volume(float gain) override {
    if (stream_) connection_->set_volume(stream_, gain);
  }
  void append(std::vector<float> samples) override {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  void detach() override {
    if (!stream_) return;
    connection_->play_detached(std::exchange(stream_, nullptr), std::move(samples_));
  }

 private:
  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  std::vector<float> samples_;
};

class PulseOutput final : public AudioOutput {
 public:
  PulseOutput(std::shared_ptr<Connection> connection, std::string sink)
      : connection_(std::move(connection)), sink_(std::move(sink)) {}
  ~PulseOutput() override {
    if (spare_) connection_->drop_stream(spare_);
  }
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  std::unique_ptr<PlaybackSink> create_sink(std::uint32_t sample_rate) override {
    pa_stream* s = nullptr;
    if (spare_ && spare_rate_ == sample_rate) {
      s = std::exchange(spare_, nullptr);
      if (!connection_->await_stream(s)) s = nullptr;  // the sink or server went away
    } else if (spare_) {
      connection_->drop_stream(std::exchange(spare_, nullptr));
    }
    if (!s) s = connection_->connect_stream(sink_, sample_rate);
    if (!s) return nullptr;
    // The next sound's stream connects while this one plays: a new stream
    // takes PipeWire's session manager tens of milliseconds to link, which
    // would come on top of every beep.
    spare_ = connection_->begin_stream(sink_, sample_rate);
    spare_rate_ = sample_rate;
    return std::make_unique<PulseSink>(connection_, s);
  }
  std::string device() const override { return sink_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::string sink_;
  pa_stream* spare_ = nullptr;  // connecting or ready, corked; owned here
  std::uint32_t spare_rate_ = 0;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(PulseOptions options)
      : options_(std::make_shared<const PulseOptions>(std::move(options))) {}

  std::unique_ptr<AudioOutput> open_output() override {
    auto connection = live_connection();
    if (!connection) return nullptr;
    std::vector<std::string> candidates;
    if (auto name = connection->default_sink_name()) candidates.push_back(*name);
    for (auto& name : connection->sink_names()) {
      if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) {
        candidates.push_back(std::move(name));
      }
    }
    for (const auto& sink : candidates) {
      // A sink is usable when a stream can be connected to it.
      if (pa_stream* probe = connection->connect_stream(sink, 44100)) {
        connection->drop_stream(probe);
        return std::make_unique<PulseOutput>(connection, sink);
      }
    }
    return nullptr;
  }

  std::optional<std::string> default_output_device_name() override {
    auto connection = live_connection();
    if (!connection) return std::nullopt;
    return connection->default_sink_name();
  }

 private:
  // The current connection, made again when the old one has failed.
  std::shared_ptr<Connection> live_connection() {
    if (!connection_ || !connection_->usable()) connection_ = Connection::open(options_);
    return connection_;
  }

  std::shared_ptr<const PulseOptions> options_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<AudioSystem> make_pulse_audio_system(PulseOptions options) {
  return std::make_unique<PulseAudioSystem>(std::move(options));
}

}  // namespace vx::beep
