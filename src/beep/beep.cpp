/*
 * Runs the beep thread. run_beep_thread opens the output, answers start_beep_thread on a one-shot
 * channel, then serves play and load requests in order until every request sender is gone. Playing
 * picks samples (a built-in sound from the cache, or the custom clip), reopens the output when the
 * default device's name changed or no sink can be made, and hands the samples to a new sink.
 * Loading decodes on this thread and answers on the request's own reply channel, which
 * load_custom_sound waits on for at most kAnswerBound. BeepHandle owns the request sender and the
 * thread.
 */
#include "beep/beep.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>
#include <system_error>
#include <utility>

namespace vx::beep {
namespace {

using settings::Sound;

// Two unknown names count as the same device; one known and one not differ.
bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

void play(AudioSystem& audio, BeepState& state, const PlaySound& request,
          const Diagnostics& diagnostics) {
  // A NaN volume is silence and a NaN length the default length, so that
  // neither reaches the conversions below.
  const float volume = std::isnan(request.volume) ? 0.0f : std::clamp(request.volume, 0.0f, 1.0f);
  // Silence returns before any device work or sample building.
  if (volume <= 0.0f) return;
  const float factor = std::isnan(request.length) ? 1.0f : std::clamp(request.length, 0.25f, 3.0f);

  std::vector<float> samples;
  std::uint32_t rate = kBuiltinRate;
  if (request.sound == Sound::Custom) {
    if (!state.custom_clip) {
      diagnostics(kNoCustomSound);
      return;
    }
    // Copied, because the clip is kept for later plays.
    samples = state.custom_clip->samples;
    rate = state.custom_clip->sample_rate;
  } else {
    samples = builtin_samples(state.cache, request.sound, factor);
  }

  // A changed default device is followed before the sink is made, so the sound goes to the device
  // now chosen.
  if (!same_device(audio.default_output_device_name(), state.default_output_name)) {
    if (auto error = reopen_output_device(audio, state)) {
      diagnostics(error->message);
      return;
    }
  }

  auto sink = state.output->create_sink(rate);
  if (!sink) {
    // One reopen and one retry; a second failure is reported and the sound dropped.
    if (auto error = reopen_output_device(audio, state)) {
      diagnostics(error->message);
      return;
    }
    sink = state.output->create_sink(rate);
    if (!sink) {
      diagnostics(kNoSink);
      return;
    }
  }
  sink->set_volume(volume);
  sink->append(std::move(samples));
  sink->detach();
}

void load(BeepState& state, const LoadCustomSound& request) {
  std::variant<CustomSoundClip, BeepError> decoded;
  try {
    decoded = decode_custom_sound(request.path);
  } catch (const std::bad_alloc&) {
    // A file too long to hold must not take the thread down with it.
    decoded = BeepError{std::string(kUnreadableFile) + "it is too long"};
  }
  LoadAnswer answer;
  // The previous custom clip is replaced only on success; a failed load keeps it.
  if (auto* clip = std::get_if<CustomSoundClip>(&decoded)) {
    answer = clip->name;
    state.custom_clip = std::move(*clip);
  } else {
    answer = std::get<BeepError>(std::move(decoded));
  }
  static_cast<void>(request.reply.send(std::move(answer)));  // the asker may be gone
}

}  // namespace

void print_beep_line(std::string_view message) {
  // The whole line is built first, so it goes out in a single insertion.
  std::string line = "[beep] ";
  line += message;
  line += '\n';
  std::cerr << line << std::flush;
}

std::optional<BeepError> reopen_output_device(AudioSystem& audio, BeepState& state) {
  auto output = audio.open_output();
  if (!output) return BeepError{std::string(kOutputGone)};
  state.output = std::move(output);
  // The name is read after the open, so it describes the output just opened.
  state.default_output_name = audio.default_output_device_name();
  return std::nullopt;
}

void run_beep_thread(channel::Sender<StartAnswer> start, channel::Receiver<BeepRequest> requests,
                     std::unique_ptr<AudioSystem> audio, Diagnostics diagnostics) {
  BeepState state;
  state.output = audio->open_output();
  // An error answer makes start_beep_thread detach this thread, which ends here.
  if (!state.output) {
    static_cast<void>(start.send(BeepError{std::string(kNoOutputDevice)}));
    return;
  }
  state.default_output_name = audio->default_output_device_name();
  static_cast<void>(start.send(std::nullopt));
  // The start sender is dropped once answered; it has no further use.
  start.reset();

  // recv() comes back empty once every sender is gone, which ends the loop.
  while (auto request = requests.recv()) {
    if (auto* p = std::get_if<PlaySound>(&*request)) {
      play(*audio, state, *p, diagnostics);
    } else {
      load(state, std::get<LoadCustomSound>(*request));
    }
  }
  // The channel closed: release the output before the audio system.
  state = BeepState{};
}

BeepHandle::BeepHandle(channel::Sender<BeepRequest> requests, std::thread thread)
    : requests_(std::move(requests)), thread_(std::move(thread)) {}

BeepHandle::~BeepHandle() {
  // Dropping the sender first lets the detached thread end once no other sender is left.
  requests_.reset();
  if (thread_.joinable()) thread_.detach();
}

BeepHandle::BeepHandle(BeepHandle&& other) noexcept
    : requests_(std::exchange(other.requests_, std::nullopt)), thread_(std::move(other.thread_)) {}

BeepHandle& BeepHandle::operator=(BeepHandle&& other) noexcept {
  if (this != &other) {
    requests_.reset();
    // Assigning over a running handle lets its old thread go, as the destructor does.
    if (thread_.joinable()) thread_.detach();
    requests_ = std::exchange(other.requests_, std::nullopt);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void BeepHandle::stop_and_join() {
  // Must come before the join: while this handle's sender lives, the channel stays open and the
  // thread would never end.
  requests_.reset();
  if (thread_.joinable()) thread_.join();
}

std::variant<BeepHandle, BeepError> start_beep_thread(std::unique_ptr<AudioSystem> audio,
                                                      Diagnostics diagnostics) {
  auto [start_tx, start_rx] = channel::make_channel<StartAnswer>();
  auto [requests_tx, requests_rx] = channel::make_channel<BeepRequest>();
  std::thread thread;
  try {
    // std::thread throws system_error when no thread can be started.
    thread = std::thread(run_beep_thread, std::move(start_tx), std::move(requests_rx),
                         std::move(audio), std::move(diagnostics));
  } catch (const std::system_error&) {
    return BeepError{"Could not start the audio thread"};
  }
  // "vexmoor-beep" is 12 characters, within the 15 that Linux allows a thread name.
  pthread_setname_np(thread.native_handle(), "vexmoor-beep");
  // Blocks until the thread answers, or comes back empty if the thread dropped its start sender
  // without answering.
  auto answer = start_rx.recv();
  // On failure the thread is let go, not waited for: it is ending by itself.
  if (!answer) {
    thread.detach();
    return BeepError{"The audio thread stopped before it started"};
  }
  // A present StartAnswer is an error; an empty one means the thread is serving.
  if (*answer) {
    thread.detach();
    return std::move(**answer);
  }
  return BeepHandle(std::move(requests_tx), std::move(thread));
}

std::variant<std::string, BeepError> load_custom_sound(
    const std::optional<channel::Sender<BeepRequest>>& requests, std::string path) {
  // No sender means no thread, so nothing is sent.
  if (!requests) return BeepError{std::string(kThreadNotRunning)};
  auto [reply_tx, reply_rx] = channel::make_channel<LoadAnswer>();
  if (!requests->send(LoadCustomSound{std::move(reply_tx), std::move(path)})) {
    return BeepError{std::string(kThreadNotRunning)};
  }
  // The thread answers in turn, after the sounds asked for before: when the
  // sound system holds it up, the window must not wait with it.
  channel::RecvStatus status = channel::RecvStatus::Ok;
  // The status tells a timeout apart from a reply channel that closed without an answer.
  auto answer = reply_rx.recv_timeout(kAnswerBound, &status);
  if (status == channel::RecvStatus::Timeout) return BeepError{std::string(kNotAnswering)};
  // An empty answer without a timeout means the thread dropped the reply sender unanswered.
  if (!answer) return BeepError{std::string(kThreadStopped)};
  if (auto* error = std::get_if<BeepError>(&*answer)) return std::move(*error);
  return std::get<std::string>(std::move(*answer));
}

}  // namespace vx::beep
