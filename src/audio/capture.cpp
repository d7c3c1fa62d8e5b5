#include "audio/capture.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

namespace vx::audio {

namespace {

// Reinterprets a block of bytes as samples of T. Audio systems hand over
// sample-aligned memory; a misaligned block is copied into `scratch` first.
template <typename T>
std::span<const T> samples_of(std::span<const std::byte> bytes, std::vector<T>& scratch) {
  const std::size_t count = bytes.size() / sizeof(T);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
    return {reinterpret_cast<const T*>(bytes.data()), count};
  }
  scratch.resize(count);
  std::memcpy(scratch.data(), bytes.data(), count * sizeof(T));
  return {scratch.data(), count};
}

// The stream's data callback for a sample format, owning the chain.
template <typename T, void (*Callback)(CaptureChain&, std::span<const T>)>
BlockCallback typed_callback(std::shared_ptr<CaptureChain> chain) {
  return [chain = std::move(chain),
          scratch = std::vector<T>()](std::span<const std::byte> bytes) mutable {
    Callback(*chain, samples_of<T>(bytes, scratch));
  };
}

// The first device with input whose name is `wanted`, byte for byte.
std::optional<InputDevice> find_named_device(InputBackend& backend, const std::string& wanted) {
  auto list = backend.devices();
  if (!list) return std::nullopt;
  for (auto& device : *list) {
    if (!device_has_input(backend, device)) continue;
    if (!device.name) continue;
    if (*device.name == wanted) return std::move(device);
  }
  return std::nullopt;
}

void name_this_thread() {
  pthread_setname_np(pthread_self(), "vexmoor-mic");
}

}  // namespace

MicCapture::MicCapture(std::string device_name, std::shared_ptr<std::atomic<bool>> stop_flag,
                       std::shared_ptr<std::atomic<std::uint32_t>> shared_level, std::thread handle)
    : device(std::move(device_name)),
      stop(std::move(stop_flag)),
      level(std::move(shared_level)),
      thread(std::move(handle)) {}

MicCapture& MicCapture::operator=(MicCapture&& other) noexcept {
  if (this != &other) {
    stop_mic_capture(std::move(*this));
    device = std::move(other.device);
    stop = std::move(other.stop);
    level = std::move(other.level);
    thread = std::move(other.thread);
  }
  return *this;
}

MicCapture::~MicCapture() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

void stop_mic_capture(MicCapture capture) {
  if (capture.stop) capture.stop->store(true);
  if (capture.thread.joinable()) capture.thread.join();
  // The name and the shared values go with `capture` here.
}

void on_input_error(std::string_view description) {
  std::string line = "[audio] input stream error: ";
  line.append(description);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void run_mic_thread(std::optional<std::string> device_name, channel::Sender<AudioChunk> chunks,
                    std::shared_ptr<const std::atomic<std::uint32_t>> input_gain,
                    std::shared_ptr<std::atomic<bool>> stop, channel::Sender<StartAnswer> answer,
                    std::shared_ptr<InputBackend> backend) {
  auto fail = [&](std::string message, std::string cause = {}) {
    // Behind a failure of a sound system that stopped answering is only that.
    if (backend->stalled()) message = std::string(kNotAnswering);
    answer.send(MicError{std::move(message), std::move(cause)});
  };

  // A configured device that has gone away falls back to the default silently.
  std::optional<InputDevice> device;
  if (device_name) device = find_named_device(*backend, *device_name);
  if (!device) device = backend->default_input();
  if (!device) return fail("No microphone found. Check your sound settings.");

  std::string name = device->name.value_or(std::string(kUnknownInput));

  auto config = backend->default_config(*device);
  if (!config) return fail("Microphone reported no usable input format");

  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto chain = std::make_shared<CaptureChain>(std::move(chunks), std::move(input_gain), level,
                                              config->channels, config->rate);

  BlockCallback on_block;
  switch (config->format) {
    case SampleFormat::F32:
      on_block = typed_callback<float, on_input_f32>(std::move(chain));
      break;
    case SampleFormat::I16:
      on_block = typed_callback<std::int16_t, on_input_i16>(std::move(chain));
      break;
    case SampleFormat::U16:
      on_block = typed_callback<std::uint16_t, on_input_u16>(std::move(chain));
      break;
    default:
      return fail("Unsupported microphone sample format: " +
                  std::string(sample_format_name(config->format)));
  }

  auto stream = backend->open_input(*device, *config, std::move(on_block), on_input_error);
  if (!stream) return fail("Could not open the microphone");
  if (!stream->start()) return fail("Could not start the microphone");

  if (!answer.send(MicStarted{name, level})) return;
  // Let the starter see the channel close as soon as it stops waiting.
  answer.reset();

  while (!stop->load()) std::this_thread::sleep_for(kStopPoll);
  // Dropping the stream ends the callbacks and releases the chain with its sender.
}

std::variant<MicCapture, MicError> start_mic_thread(
    std::optional<std::string> device_name, channel::Sender<AudioChunk> chunks,
    std::shared_ptr<const std::atomic<std::uint32_t>> input_gain,
    std::shared_ptr<InputBackend> backend) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [answer_tx, answer_rx] = channel::make_channel<StartAnswer>();

  std::thread thread;
  try {
    thread =
        std::thread([device_name = std::move(device_name), chunks = std::move(chunks),
                     input_gain = std::move(input_gain), stop, answer_tx = std::move(answer_tx),
                     backend = std::move(backend)]() mutable {
          name_this_thread();
          run_mic_thread(std::move(device_name), std::move(chunks), std::move(input_gain),
                         std::move(stop), std::move(answer_tx), std::move(backend));
        });
  } catch (const std::system_error& e) {
    return MicError{"Could not start the microphone thread", e.what()};
  }

  channel::RecvStatus status = channel::RecvStatus::Ok;
  auto answer = answer_rx.recv_timeout(kAnswerBound, &status);
  if (status == channel::RecvStatus::Timeout) {
    // The thread is still waiting for the sound system; it ends by itself
    // once it gets an answer and finds nobody waiting for it.
    stop->store(true);
    thread.detach();
    return MicError{std::string(kNotAnswering), {}};
  }
  if (!answer) {
    thread.detach();
    return MicError{"The microphone thread stopped before it started", {}};
  }
  if (auto* error = std::get_if<MicError>(&*answer)) {
    thread.detach();
    return std::move(*error);
  }
  auto& started = std::get<MicStarted>(*answer);
  return MicCapture(std::move(started.device), std::move(stop), std::move(started.level),
                    std::move(thread));
}

}  // namespace vx::audio
