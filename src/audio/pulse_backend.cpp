#include "audio/pulse_backend.h"

#include <pulse/pulseaudio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vx::audio {

namespace {

constexpr char kClientName[] = "Vexmoor";
constexpr pa_usec_t kBlockUsec = 20000;

struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
};

SourceInfo copy_source(const pa_source_info& info) {
  SourceInfo s;
  s.name = info.name ? info.name : "";
  if (info.description) s.description = std::string(info.description);
  s.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  s.spec = info.sample_spec;
  return s;
}

// A short-lived connection for questions about the server, driven on the
// calling thread.
class Query {
 public:
  Query() {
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
      if (!PA_CONTEXT_IS_GOOD(state)) return;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return;
    }
  }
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

  // Runs an operation to its end; false when the connection broke.
  bool finish(pa_operation* op) {
    if (!op) return false;
    bool ok = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        ok = false;
        break;
      }
    }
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
      if (info && info->default_source_name && *info->default_source_name) {
        *static_cast<std::optional<std::string>*>(user) = std::string(info->default_source_name);
      }
    };
    if (!finish(pa_context_get_server_info(context_, cb, &out))) return std::nullopt;
    return out;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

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

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(BlockCallback on_block, StreamErrorCallback on_error)
      : on_block_(std::move(on_block)), on_error_(std::move(on_error)) {}

  ~PulseInputStream() override {
    if (loop_) {
      pa_threaded_mainloop_lock(loop_);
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

  bool open(const std::string& source, const InputConfig& config) {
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
    if (!pa_sample_spec_valid(&spec)) return false;

    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_threaded_mainloop_set_name(loop_, "vexmoor-mic-io");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseInputStream::signal_context, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;

    pa_threaded_mainloop_lock(loop_);
    bool ok = open_locked(source, spec);
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  bool start() override {
    pa_threaded_mainloop_lock(loop_);
    struct Done {
      PulseInputStream* self;
      bool finished = false;
      bool success = false;
    } done{this};
    auto cb = [](pa_stream*, int success, void* user) {
      auto* d = static_cast<Done*>(user);
      d->finished = true;
      d->success = success != 0;
      pa_threaded_mainloop_signal(d->self->loop_, 0);
    };
    pa_operation* op = pa_stream_cork(stream_, 0, cb, &done);
    bool ok = false;
    if (op) {
      while (!done.finished && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(loop_);
      }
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
      pa_threaded_mainloop_wait(loop_);
    }
    stream_ = pa_stream_new(context_, "Microphone", &spec, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

    pa_buffer_attr attr;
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
      pa_threaded_mainloop_wait(loop_);
    }
    running_ = true;
    return true;
  }

  static void signal_context(pa_context*, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    if (self->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
      self->on_error_(pa_strerror(pa_context_errno(self->context_)));
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_read(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == nullptr) carries no samples; it is skipped.
      if (data) self->on_block_({static_cast<const std::byte*>(data), bytes});
      pa_stream_drop(stream);
    }
  }

  BlockCallback on_block_;
  StreamErrorCallback on_error_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
};

class PulseInputBackend final : public InputBackend {
 public:
  std::optional<std::vector<InputDevice>> devices() override {
    Query query;
    auto sources = query.sources();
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
    Query query;
    auto name = query.default_source_name();
    if (!name) return std::nullopt;
    auto source = query.source(*name);
    if (!source || source->monitor) return std::nullopt;
    InputDevice device{source->name, source->description};
    known_[source->name] = std::move(*source);
    return device;
  }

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
    if (!stream->open(device.id, config)) return nullptr;
    return stream;
  }

 private:
  // What the server said of the device at the last listing, or asked afresh.
  std::optional<SourceInfo> lookup(const InputDevice& device) {
    if (auto it = known_.find(device.id); it != known_.end()) return it->second;
    Query query;
    auto source = query.source(device.id);
    if (source) known_[device.id] = *source;
    return source;
  }

  std::map<std::string, SourceInfo> known_;
};

}  // namespace

std::shared_ptr<InputBackend> make_pulse_input_backend() {
  return std::make_shared<PulseInputBackend>();
}

std::shared_ptr<InputBackend> system_input_backend() {
  return make_pulse_input_backend();
}

}  // namespace vx::audio
