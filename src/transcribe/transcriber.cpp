#include "transcribe/transcriber.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>
#include <utility>

#include "channel/linger.h"
#include "matcher/matcher.h"
#include "text/utf8.h"

namespace vx::transcribe {
namespace {

constexpr auto kNanosPerSample = Nanos(1'000'000'000 / kSampleRate);

// Unicode White_Space: the model may emit a no-break or ideographic space
// as readily as an ASCII one.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence s[at, at + len).
char32_t code_point(std::string_view s, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  if (len == 1) return b(0);
  char32_t c = b(0) & (0x7Fu >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (b(i) & 0x3Fu);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Trims white space from well-formed UTF-8.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[0])), s.size());
    if (!is_space(code_point(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_space(code_point(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Whisper marks sounds and silences as "(music)", "*laughs*", "[BLANK_AUDIO]".
bool is_annotation(std::string_view s) {
  const char first = s.front(), last = s.back();
  return (first == '(' && last == ')') || (first == '*' && last == '*') ||
         (first == '[' && last == ']');
}

Nanos since(Instant now, Instant earlier) {
  return now >= earlier ? std::chrono::duration_cast<Nanos>(now - earlier) : Nanos(0);
}

double seconds(Nanos d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

float next_noise_floor(float floor, float peak) {
  if (peak < floor) return floor * 0.8f + peak * 0.2f;
  return floor * 0.995f + peak * 0.005f;
}

float quiet_threshold(float floor) {
  return std::clamp(floor * 2.5f, 0.012f, 0.06f);
}

Nanos utterance_window(bool warm, double speed) {
  if (!warm) return std::chrono::seconds(14);
  const double w = std::clamp(1.1 / std::max(speed, 0.0001), 4.0, 14.0);
  return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(w));
}

std::int32_t audio_context_for(bool warm, double speed, Nanos duration) {
  if (!warm || speed * 14.0 <= 1.1) return 0;
  const double frames = (seconds(duration) + 2.0) * 50.0 / 128.0;
  const auto ctx = static_cast<std::int64_t>(std::ceil(frames)) * 128;
  if (ctx > 1499) return 0;
  return static_cast<std::int32_t>(std::max<std::int64_t>(ctx, 384));
}

std::string join_segments(std::span<const std::string> segments) {
  std::string line;
  for (const auto& raw : segments) {
    const std::string text = text::lossy_utf8(raw);
    const std::string_view t = trim(text);
    if (t.empty() || is_annotation(t)) continue;
    if (!line.empty()) line.push_back(' ');
    line.append(t);
  }
  return std::string(trim(line));
}

bool MessageOutlet::send(std::vector<TranscriberMessage> burst) const {
  std::lock_guard lock(mutex_);
  for (auto& message : burst) {
    if (!sender_.send(std::move(message))) return false;
  }
  return true;
}

void MessageOutlet::shut() {
  std::lock_guard lock(mutex_);
  sender_.reset();
}

Transcriber::Transcriber(Decoder& decoder, const words::WordListState& words,
                         const MessageOutlet& out, const Clock& clock, ThreadChoice& threads,
                         const StopDeadline& stop)
    : decoder_(decoder),
      words_(words),
      out_(out),
      clock_(clock),
      threads_(threads),
      stop_(stop),
      last_decode_(clock.now()) {
  buffer_.reserve(kInitialRoom);
}

void Transcriber::prime() {
  if (stop_.requested()) return;
  decoder_.prime(threads_.choose(), stop_);
}

void Transcriber::append(std::span<const float> samples) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

bool Transcriber::process() {
  if (buffer_.size() < kMinDecodeSamples) return true;
  const Nanos duration = kNanosPerSample * static_cast<std::int64_t>(buffer_.size());

  float peak = 0.0f;
  for (auto it = buffer_.end() - static_cast<std::ptrdiff_t>(kPeakSamples); it != buffer_.end();
       ++it) {
    const float a = std::fabs(*it);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  floor_ = next_noise_floor(floor_, peak);
  const float threshold = quiet_threshold(floor_);

  const Instant now = clock_.now();
  bool quiet_long = false;
  if (peak < threshold) {
    if (!quiet_since_) quiet_since_ = now;
    quiet_long = now >= *quiet_since_ && now - *quiet_since_ >= kQuietToCommit;
  } else {
    quiet_since_.reset();
  }

  const bool commit = duration >= utterance_window(warm_, speed_) || quiet_long;
  const bool due = since(now, last_decode_) >= kDecodeInterval;
  if (!commit && !due) return true;

  // Quiet audio costs no model time.
  const float loud = 2.0f * threshold;
  if (std::none_of(buffer_.begin(), buffer_.end(),
                   [loud](float s) { return std::fabs(s) > loud; })) {
    last_decode_ = now;
    if (commit) {
      discard_utterance();
      quiet_since_.reset();
    }
    return true;
  }

  // Nothing new starts once the session is stopping.
  if (stop_.requested()) return true;

  const Instant decode_start = clock_.now();
  const std::int32_t audio_ctx = audio_context_for(warm_, speed_, duration);
  auto segments = decoder_.decode(buffer_, threads_.choose(), audio_ctx, stop_);
  // Past the stop deadline a decode counts for nothing, whether it was
  // aborted or just made it: the session has been answered without it.
  if (stop_.passed()) return true;
  if (!segments) return false;
  const std::string line = join_segments(*segments);

  const Instant decode_end = clock_.now();
  const double ratio = seconds(since(decode_end, decode_start)) / std::max(seconds(duration), 0.25);
  speed_ = warm_ ? 0.7 * speed_ + 0.3 * ratio : ratio;
  last_decode_ = decode_end;

  if (line.empty()) {
    warm_ = true;
    if (commit) {
      discard_utterance();
      quiet_since_.reset();
    }
    return true;
  }

  std::vector<TranscriberMessage> burst;
  add_slips(line, burst);
  if (commit) {
    burst.push_back({TranscriberMessage::Committed{line}});
  } else {
    burst.push_back({TranscriberMessage::Interim{line}});
  }
  // A pump that has ended drops the messages; the thread carries on until it
  // is stopped or its audio ends.
  (void)out_.send(std::move(burst));
  if (commit) {
    discard_utterance();
    quiet_since_.reset();
  }
  warm_ = true;
  return true;
}

void Transcriber::add_slips(const std::string& line, std::vector<TranscriberMessage>& burst) {
  auto hits = words_.read([&](const words::WordSet& set, settings::CensorStyle style) {
    return matcher::find_hits(line, set, style);
  });
  // A decode hears the whole utterance again: only occurrences beyond those
  // already reported for it are new.
  std::map<std::string, std::uint64_t, std::less<>> decode_counts;
  for (auto& hit : hits) {
    const std::uint64_t c = ++decode_counts[hit.phrase];
    auto seen = utterance_counts_.find(hit.phrase);
    const std::uint64_t already = seen == utterance_counts_.end() ? 0 : seen->second;
    if (c <= already) continue;
    utterance_counts_[hit.phrase] = c;
    burst.push_back({TranscriberMessage::Slip{SlipReport{std::move(hit), c - already}}});
  }
}

void Transcriber::discard_utterance() {
  buffer_.clear();
  if (buffer_.capacity() > kRoomAfterDiscard) {
    std::vector<float> smaller;
    smaller.reserve(kRoomAfterDiscard);
    buffer_.swap(smaller);
  }
  utterance_counts_.clear();
}

LoopEnd run_transcription_loop(channel::Receiver<AudioChunk>& audio, const MessageOutlet& out,
                               Decoder& decoder, const words::WordListState& words,
                               const StopDeadline& stop, const Clock& clock,
                               ThreadChoice& threads) {
  Transcriber transcriber(decoder, words, out, clock, threads, stop);
  if (stop.requested()) return LoopEnd::Stopped;
  // Audio that arrives meanwhile waits in the channel.
  transcriber.prime();
  while (true) {
    if (stop.requested()) return LoopEnd::Stopped;
    channel::RecvStatus status = channel::RecvStatus::Ok;
    if (auto chunk = audio.recv_timeout(kChunkWait, &status)) {
      transcriber.append(*chunk);
    } else if (status == channel::RecvStatus::Disconnected) {
      return LoopEnd::Stopped;
    }
    // Take everything already waiting; a closed channel is seen at the next wait.
    while (auto more = audio.try_recv(nullptr)) transcriber.append(*more);
    if (!transcriber.process()) return LoopEnd::DecodeFailed;
  }
}

void run_transcriber_with(channel::Receiver<AudioChunk> audio,
                          std::shared_ptr<MessageOutlet> messages, DecoderFactory make_decoder,
                          std::shared_ptr<const words::WordListState> words,
                          std::shared_ptr<const StopDeadline> stop,
                          std::shared_ptr<const Clock> clock, std::shared_future<bool> begun) {
  // A decoding state of a large model takes a while to make and cannot be
  // stopped meanwhile, and a priming decode would outlive a failed start:
  // neither is begun before the session has started.
  const bool go = [&] {
    if (!begun.valid()) return true;
    try {
      return begun.get();
    } catch (const std::future_error&) {  // the owner went without a word
      return false;
    }
  }();
  // The first look at the processors, before the decoder's making keeps them
  // busy a while: the priming decode's choice measures over that time too.
  FreeThreads threads;
  std::unique_ptr<Decoder> decoder = go ? make_decoder() : nullptr;
  // The factory may hold the speech context: let go of it here, so that the
  // decoder (or nobody) is its last holder.
  make_decoder = nullptr;
  std::string_view failure;
  if (go && !decoder) {
    failure = kInitFailedMessage;
  } else if (decoder && run_transcription_loop(audio, *messages, *decoder, *words, *stop, *clock,
                                               threads) == LoopEnd::DecodeFailed) {
    failure = kDecodeFailedMessage;
  }
  decoder.reset();
  words.reset();
  // Without a receiver the capture drops its further blocks.
  audio.reset();
  if (!failure.empty()) {
    (void)messages->send({TranscriberMessage{TranscriberMessage::Error{std::string(failure)}}});
  }
  stop.reset();
  messages->shut();
  messages.reset();
}

std::unique_ptr<Decoder> make_whisper_decoder(SharedSpeechContext context) {
  return WhisperDecoder::create(std::move(context));
}

TranscriberThread TranscriberThread::start(channel::Receiver<AudioChunk> audio,
                                           channel::Sender<TranscriberMessage> messages,
                                           SharedSpeechContext context,
                                           std::shared_ptr<const words::WordListState> words,
                                           DecoderMaker make_decoder,
                                           std::shared_ptr<const Clock> clock) {
  if (!clock) clock = std::make_shared<SteadyClock>();
  TranscriberThread t;
  t.stop_ = std::make_shared<StopDeadline>();
  t.outlet_ = std::make_shared<MessageOutlet>(std::move(messages));
  std::promise<void> finished;
  t.finished_ = finished.get_future().share();
  t.begin_.emplace();
  t.thread_ = std::thread(
      [audio = std::move(audio), outlet = t.outlet_, context = std::move(context),
       words = std::move(words), stop = std::shared_ptr<const StopDeadline>(t.stop_),
       make_decoder = std::move(make_decoder), clock = std::move(clock),
       begun = t.begin_->get_future().share(), finished = std::move(finished)]() mutable {
        pthread_setname_np(pthread_self(), "vexmoor-transcr");
        run_transcriber_with(
            std::move(audio), std::move(outlet),
            [context = std::move(context), make = std::move(make_decoder)]() mutable {
              return make(std::move(context));
            },
            std::move(words), std::move(stop), std::move(clock), std::move(begun));
        finished.set_value();
      });
  return t;
}

void TranscriberThread::begin() {
  if (!thread_.joinable() || !begin_) return;
  begin_->set_value(true);
  begin_.reset();
}

TranscriberThread& TranscriberThread::operator=(TranscriberThread&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    stop_ = std::move(other.stop_);
    outlet_ = std::move(other.outlet_);
    finished_ = std::move(other.finished_);
    asked_ = std::exchange(other.asked_, std::nullopt);
    begin_ = std::exchange(other.begin_, std::nullopt);
  }
  return *this;
}

void TranscriberThread::request_stop(Nanos grace) {
  if (!thread_.joinable()) return;
  const auto now = StopDeadline::Clock::now();
  if (!asked_) asked_ = now;
  stop_->request(now + grace);
  if (begin_) {
    begin_->set_value(false);
    begin_.reset();
  }
}

bool TranscriberThread::stop(Nanos grace, Nanos wait) {
  if (!thread_.joinable()) return true;
  request_stop(grace);
  if (finished_.wait_until(*asked_ + wait) == std::future_status::ready) {
    thread_.join();
    return true;
  }
  // Still inside the model or freeing what it held, which takes a while on a
  // busy machine. The session must not wait for it: the pump ends now, and
  // the thread ends on its own soon after.
  outlet_->shut();
  thread_.detach();
  channel::finish_before_exit(finished_, "the transcription thread");
  return false;
}

}  // namespace vx::transcribe
