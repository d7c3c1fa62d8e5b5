// The transcription thread: gathers the microphone's 16 kHz blocks into
// utterances, decodes them with the speech model, and tells the pump the
// lines it heard and the listed words in them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "transcribe/deadline.h"
#include "transcribe/decoder.h"
#include "transcribe/messages.h"
#include "transcribe/speech.h"
#include "transcribe/threads.h"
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

// The transcription thread's end of its channel to the pump. The side that
// stops a session may shut it while a decode is still running, so that the
// pump ends and files the session without waiting for that decode: the
// messages of one decode then go out whole before the shutting, or not at all.
class MessageOutlet {
 public:
  explicit MessageOutlet(channel::Sender<TranscriberMessage> sender) : sender_(std::move(sender)) {}

  // Sends the messages in order; false when the outlet is shut or the pump is
  // gone (the messages are dropped).
  bool send(std::vector<TranscriberMessage> burst) const;
  // Lets go of the sender; the pump sees its channel close once it has read
  // what was sent before.
  void shut();

 private:
  mutable std::mutex mutex_;
  channel::Sender<TranscriberMessage> sender_;
};

// The transcription loop's state and decisions for one session, apart from
// the waiting for audio: feed it samples, then call process() once per pass.
class Transcriber {
 public:
  // Decodes are given `stop`: once a stop is asked for no new decode starts,
  // and a decode that ends after the deadline reports nothing. `threads` is
  // asked before every decode, the priming one included.
  Transcriber(Decoder& decoder, const words::WordListState& words, const MessageOutlet& out,
              const Clock& clock, ThreadChoice& threads, const StopDeadline& stop);

  // Readies the decoder before the user has said anything, so that the first
  // real decode costs what a later one does. Touches none of the loop's state:
  // nothing is reported, measured or read off the clock.
  void prime();

  void append(std::span<const float> samples);

  // The rest of a pass after the audio has been gathered: follow the noise
  // floor, decide whether to decode, decode, report slips and the line.
  // False when the model failed; the caller then ends the thread. A decode
  // given up for the stop deadline is no failure: nothing is reported.
  bool process();

  float noise_floor() const { return floor_; }
  bool warm() const { return warm_; }
  double speed() const { return speed_; }
  std::size_t buffered() const { return buffer_.size(); }
  std::size_t room() const { return buffer_.capacity(); }

 private:
  void discard_utterance();
  void add_slips(const std::string& line, std::vector<TranscriberMessage>& burst);

  Decoder& decoder_;
  const words::WordListState& words_;
  const MessageOutlet& out_;
  const Clock& clock_;
  ThreadChoice& threads_;
  const StopDeadline& stop_;

  std::vector<float> buffer_;
  float floor_ = kInitialNoiseFloor;
  std::optional<Instant> quiet_since_;
  Instant last_decode_;
  bool warm_ = false;
  double speed_ = 0.0;
  std::map<std::string, std::uint64_t, std::less<>> utterance_counts_;
};

enum class LoopEnd { Stopped, DecodeFailed };

// The loop of the thread: primes the decoder once, then waits up to 120 ms
// for audio, drains what is waiting, processes. Ends when a stop is asked for or every audio sender
// is gone (Stopped), or when the model fails (DecodeFailed; nothing sent yet).
LoopEnd run_transcription_loop(channel::Receiver<AudioChunk>& audio, const MessageOutlet& out,
                               Decoder& decoder, const words::WordListState& words,
                               const StopDeadline& stop, const Clock& clock, ThreadChoice& threads);

// Makes the thread's decoder; null when the decoding state cannot be created.
using DecoderFactory = std::function<std::unique_ptr<Decoder>()>;

// The body of the transcription thread with a given decoder factory and
// clock. Everything it has to say goes through `messages`; on a failure it
// lets go of its audio receiver before it sends the Error, and it always
// shuts the outlet last, so the pump sees its channel close. With `begun`, it
// makes no decoder until that says true; false ends it at once, normally.
void run_transcriber_with(channel::Receiver<AudioChunk> audio,
                          std::shared_ptr<MessageOutlet> messages, DecoderFactory make_decoder,
                          std::shared_ptr<const words::WordListState> words,
                          std::shared_ptr<const StopDeadline> stop,
                          std::shared_ptr<const Clock> clock, std::shared_future<bool> begun = {});

// Makes a decoder on the loaded speech context (WhisperDecoder::create in the
// application; a test double in tests). Null when it cannot.
using DecoderMaker = std::function<std::unique_ptr<Decoder>(SharedSpeechContext)>;
std::unique_ptr<Decoder> make_whisper_decoder(SharedSpeechContext context);

// How long a decode in progress at a stop may still run and be counted, and
// how long the stopping side waits for the thread in all before it lets the
// session end without it.
inline constexpr auto kStopGrace = std::chrono::milliseconds(50);
inline constexpr auto kStopWait = std::chrono::milliseconds(100);

// The running "vexmoor-transcr" thread as its owner holds it: its stop
// deadline, its outlet to the pump and the news of its end. Letting go of it
// stops it as stop() does.
class TranscriberThread {
 public:
  // Starts the thread ("vexmoor-transcribe" cut to Linux's 15 characters). It
  // becomes the last holder of `context`, unless `make_decoder` keeps it. It
  // makes its decoding state and primes it only once begin() is called: a
  // start that fails before (the microphone does not open) leaves nothing to
  // stop but a waiting thread. Throws std::system_error when the thread
  // cannot be created; the arguments are then released.
  static TranscriberThread start(channel::Receiver<AudioChunk> audio,
                                 channel::Sender<TranscriberMessage> messages,
                                 SharedSpeechContext context,
                                 std::shared_ptr<const words::WordListState> words,
                                 DecoderMaker make_decoder = make_whisper_decoder,
                                 std::shared_ptr<const Clock> clock = nullptr);

  TranscriberThread() = default;
  TranscriberThread(TranscriberThread&&) noexcept = default;
  TranscriberThread& operator=(TranscriberThread&& other) noexcept;
  ~TranscriberThread() { stop(); }

  // Lets the thread make its decoder, prime it and listen. Does nothing once
  // a stop has been asked for, or the second time.
  void begin();

  // Asks the thread to stop. A decode in progress may finish within `grace`
  // and be counted; past it, the decode is aborted and reports nothing. Waits
  // at most `wait` for the thread; a thread still busy then (a busy machine
  // runs it late to the model's next look at the deadline, or to freeing its
  // decoding state) has its outlet shut, so the pump can end, and is left to
  // finish on its own. True when the thread ended within the wait. Returns at
  // once the second time.
  bool stop(Nanos grace = kStopGrace, Nanos wait = kStopWait);
  // The first half of stop(): sets the deadline without waiting, so that the
  // owner can stop other threads meanwhile. The wait of a later stop() counts
  // from here. A thread not begun yet ends without making its decoder.
  void request_stop(Nanos grace = kStopGrace);

  // Becomes ready when the thread's body has returned.
  std::shared_future<void> finished() const { return finished_; }
  std::thread& handle() { return thread_; }
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  std::shared_ptr<StopDeadline> stop_;
  std::shared_ptr<MessageOutlet> outlet_;
  std::shared_future<void> finished_;
  std::optional<StopDeadline::Clock::time_point> asked_;
  // Until begin() or a stop: true lets the thread go on, false ends it.
  std::optional<std::promise<bool>> begin_;
};

}  // namespace vx::transcribe
