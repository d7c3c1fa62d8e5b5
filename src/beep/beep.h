// The beep thread: owns the audio output for the life of the process, plays
// each requested sound on a playback sink of its own (so sounds overlap), holds
// the custom sound, and follows the system's default output device.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "beep/custom_sound.h"
#include "beep/output.h"
#include "beep/sounds.h"
#include "channel/channel.h"
#include "settings/settings.h"

namespace vx::beep {

// Play a sound once. volume: linear gain; length: the length factor (the
// setting beepLength). Both are clamped by the thread.
struct PlaySound {
  settings::Sound sound = settings::Sound::Censor;
  float volume = 0.0f;
  float length = 1.0f;
};

// The answer to a load: the display name, or the message for the user.
using LoadAnswer = std::variant<std::string, BeepError>;

// Decode the file at `path` into the custom sound and answer on `reply`.
struct LoadCustomSound {
  channel::Sender<LoadAnswer> reply;
  std::string path;
};

using BeepRequest = std::variant<PlaySound, LoadCustomSound>;

// The thread's start answer: nothing on success, else why it could not start.
using StartAnswer = std::optional<BeepError>;

// Where the thread's diagnostics go; the default writes "[beep] <message>" to
// standard error.
using Diagnostics = std::function<void(std::string_view message)>;
void print_beep_line(std::string_view message);

// How long the sound system, or the beep thread busy with it, may leave a
// question unanswered before the asker gives up, and what the user is told.
inline constexpr std::chrono::milliseconds kAnswerBound{2000};
inline constexpr std::string_view kNotAnswering = "The sound system isn't answering.";
inline constexpr std::string_view kNoOutputDevice = "No audio output device available for the beep";
inline constexpr std::string_view kOutputGone =
    "The audio output device went away and no other one answered";
inline constexpr std::string_view kNoSink = "Could not open an audio sink";
inline constexpr std::string_view kNoCustomSound = "No custom sound has been chosen yet.";
inline constexpr std::string_view kThreadNotRunning = "The audio thread is not running";
inline constexpr std::string_view kThreadStopped =
    "The audio thread stopped while reading that file";

// Everything the thread owns.
struct BeepState {
  // The default output device's name when the output was last opened.
  std::optional<std::string> default_output_name;
  std::unique_ptr<AudioOutput> output;
  std::optional<CustomSoundClip> custom_clip;
  SoundCache cache;
};

// Opens the output again and records the default device's name. On failure
// the state is left as it was and the message is returned.
std::optional<BeepError> reopen_output_device(AudioSystem& audio, BeepState& state);

// The thread's body: opens the output, answers on `start`, then serves
// requests in order until every sender is gone.
void run_beep_thread(channel::Sender<StartAnswer> start, channel::Receiver<BeepRequest> requests,
                     std::unique_ptr<AudioSystem> audio, Diagnostics diagnostics = print_beep_line);

// The sending side of the beep thread's requests and the thread itself.
// Empty when no thread runs. Dropping a handle lets the thread run on by
// itself until its last sender is gone.
class BeepHandle {
 public:
  BeepHandle() = default;
  BeepHandle(channel::Sender<BeepRequest> requests, std::thread thread);
  ~BeepHandle();
  BeepHandle(BeepHandle&& other) noexcept;
  BeepHandle& operator=(BeepHandle&& other) noexcept;
  BeepHandle(const BeepHandle&) = delete;
  BeepHandle& operator=(const BeepHandle&) = delete;

  const std::optional<channel::Sender<BeepRequest>>& requests() const { return requests_; }
  bool running() const { return requests_.has_value(); }

  // Drops this handle's sender and waits for the thread to end (which it does
  // once no other sender is left). For orderly ends in tests and tools.
  void stop_and_join();

 private:
  std::optional<channel::Sender<BeepRequest>> requests_;
  std::thread thread_;
};

// Starts "vexmoor-beep" on `audio` and waits for its start answer.
std::variant<BeepHandle, BeepError> start_beep_thread(std::unique_ptr<AudioSystem> audio,
                                                      Diagnostics diagnostics = print_beep_line);

// Asks the beep thread to load the custom sound at `path` and waits for the
// answer: the display name, or the message for the user.
std::variant<std::string, BeepError> load_custom_sound(
    const std::optional<channel::Sender<BeepRequest>>& requests, std::string path);

}  // namespace vx::beep
