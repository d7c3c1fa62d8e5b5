// The transcription thread: gathers the microphone's 16 kHz blocks into
// utterances, decodes them with the speech model, and tells the pump the
// lines it heard and the listed words in them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "transcribe/decoder.h"
#include "transcribe/messages.h"
#include "transcribe/speech.h"
#include "words/words.h"

namespace vx::transcribe {

// Mono 32-bit float samples at 16 kHz: the microphone capture's chunk type.
using AudioChunk = std::vector<float>;

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// The thread's only source of time, so tests can drive it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

inline constexpr std::size_t kSampleRate = 16'000;
inline constexpr std::size_t kMinDecodeSamples = 17'600;   // 1.1 s
inline constexpr std::size_t kPeakSamples = 9'600;         // the last 0.6 s
inline constexpr std::size_t kInitialRoom = 238'400;       // 14.9 s
inline constexpr std::size_t kRoomAfterDiscard = 224'000;  // 14 s
inline constexpr float kInitialNoiseFloor = 0.012f;
inline constexpr auto kQuietToCommit = std::chrono::milliseconds(600);
inline constexpr auto kDecodeInterval = std::chrono::milliseconds(900);
inline constexpr auto kChunkWait = std::chrono::milliseconds(120);

inline constexpr std::string_view kInitFailedMessage = "Could not initialize the speech model";
inline constexpr std::string_view kDecodeFailedMessage =
    "The speech model failed on a chunk of audio";

// Threads for each decode from the processors online (0 or less: unknown):
// all but one, between 1 and 8; 3 when the count is unknown.
std::int32_t thread_count_for(long processors_online);
std::int32_t transcriber_thread_count();

// The noise floor after a pass whose last 0.6 s peaked at `peak`: it falls
// quickly towards quieter audio and rises slowly with louder audio.
float next_noise_floor(float floor, float peak);
// Audio below this peak counts as quiet: 2.5 x the floor, within 0.012-0.06.
float quiet_threshold(float floor);
// The longest utterance: while warm, the audio whose decode takes about 1.1 s
// at the measured speed, within 4-14 s; 14 s while cold.
Nanos utterance_window(bool warm, double speed);
// The encoder's audio context for `duration` of audio: when the window is
// below 14 s, the audio plus 2 s in steps of 128 frames (at least 384, full
// above 1499); otherwise 0, the model's full context.
std::int32_t audio_context_for(bool warm, double speed, Nanos duration);

// One line from a decode's segment texts: each read as UTF-8 (invalid
// sequences become U+FFFD) and trimmed; empty ones and "(...)", "*...*" and
// "[...]" annotations left out; the rest joined by single spaces.
std::string join_segments(std::span<const std::string> segments);

// The transcription loop's state and decisions for one session, apart from
// the waiting for audio: feed it samples, then call process() once per pass.
class Transcriber {
 public:
  Transcriber(Decoder& decoder, const words::WordListState& words,
              const channel::Sender<TranscriberMessage>& out, const Clock& clock,
              std::int32_t n_threads);

  void append(std::span<const float> samples);

  // The rest of a pass after the audio has been gathered: follow the noise
  // floor, decide whether to decode, decode, report slips and the line.
  // False when the model failed; the caller then ends the thread.
  bool process();

  float noise_floor() const { return floor_; }
  bool warm() const { return warm_; }
  double speed() const { return speed_; }
  std::size_t buffered() const { return buffer_.size(); }
  std::size_t room() const { return buffer_.capacity(); }

 private:
  void discard_utterance();
  void report_slips(const std::string& line);
  void send(TranscriberMessage message);

  Decoder& decoder_;
  const words::WordListState& words_;
  const channel::Sender<TranscriberMessage>& out_;
  const Clock& clock_;
  std::int32_t n_threads_;

  std::vector<float> buffer_;
  float floor_ = kInitialNoiseFloor;
  std::optional<Instant> quiet_since_;
  Instant last_decode_;
  bool warm_ = false;
  double speed_ = 0.0;
  std::map<std::string, std::uint64_t, std::less<>> utterance_counts_;
};

enum class LoopEnd { Stopped, DecodeFailed };

// The loop of the thread: waits up to 120 ms for audio, drains what is
// waiting, processes. Ends on the stop flag or when every audio sender is
// gone (Stopped), or when the model fails (DecodeFailed; nothing sent yet).
LoopEnd run_transcription_loop(channel::Receiver<AudioChunk>& audio,
                               const channel::Sender<TranscriberMessage>& out, Decoder& decoder,
                               const words::WordListState& words, const std::atomic<bool>& stop,
                               const Clock& clock, std::int32_t n_threads);

// Makes the thread's decoder; null when the decoding state cannot be created.
using DecoderFactory = std::function<std::unique_ptr<Decoder>()>;

// The body of the transcription thread with a given decoder factory and
// clock. Everything it has to say goes through `messages`; on a failure it
// lets go of its audio receiver before it sends the Error, and it always lets
// go of the sender last, so the pump sees its channel close.
void run_transcriber_with(channel::Receiver<AudioChunk> audio,
                          channel::Sender<TranscriberMessage> messages, DecoderFactory make_decoder,
                          std::shared_ptr<const words::WordListState> words,
                          std::shared_ptr<const std::atomic<bool>> stop, const Clock& clock);

// The body of "vexmoor-transcribe" on a loaded speech context, of which it
// becomes the last holder.
void run_transcriber(channel::Receiver<AudioChunk> audio,
                     channel::Sender<TranscriberMessage> messages, SharedSpeechContext context,
                     std::shared_ptr<const words::WordListState> words,
                     std::shared_ptr<const std::atomic<bool>> stop);

// Starts run_transcriber on a new thread named "vexmoor-transcr" (Linux
// allows 15 characters of "vexmoor-transcribe"). Throws std::system_error
// when the thread cannot be created; the arguments are then released.
std::thread start_transcriber_thread(channel::Receiver<AudioChunk> audio,
                                     channel::Sender<TranscriberMessage> messages,
                                     SharedSpeechContext context,
                                     std::shared_ptr<const words::WordListState> words,
                                     std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace vx::transcribe
