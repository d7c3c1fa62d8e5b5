// The transcription thread on real channels: how it ends, what it says when
// it fails, and a whole run on a generated whisper model.
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "generated_model.h"
#include "transcribe/speech.h"
#include "transcribe/transcriber.h"

// ggml's worker threads hand work over through atomics in code that is not
// instrumented, so ThreadSanitizer sees their copies as unordered. Only our
// own code is judged.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:ggml_\n";
}
#endif

namespace vx::transcribe {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeDecoder;
using testing::tone;

// One transcription thread with its channels, run on a fake decoder.
class LoopTest : public ::testing::Test {
 protected:
  // Audio sent before start() is all waiting when the thread begins.
  void open_channels() {
    auto audio = channel::make_channel<AudioChunk>();
    auto messages = channel::make_channel<TranscriberMessage>();
    audio_tx = std::move(audio.first);
    audio_rx = std::move(audio.second);
    messages_tx = std::move(messages.first);
    messages_rx = std::move(messages.second);
  }
  void SetUp() override { open_channels(); }
  void start(bool decoder_fails_to_start = false) {
    DecoderFactory factory = [this, decoder_fails_to_start]() -> std::unique_ptr<Decoder> {
      if (decoder_fails_to_start) return nullptr;
      return std::make_unique<Forwarding>(decoder);
    };
    thread = std::thread(run_transcriber_with, std::move(audio_rx),
                         std::make_shared<MessageOutlet>(std::move(messages_tx)),
                         std::move(factory), words, stop, clock, std::shared_future<bool>{});
  }
  void TearDown() override {
    stop->request_within(0s);
    if (thread.joinable()) thread.join();
  }
  // The next message, or nothing once the thread has let go of its sender.
  std::optional<TranscriberMessage> next() {
    channel::RecvStatus status;
    auto m = messages_rx.recv_timeout(20s, &status);
    EXPECT_NE(status, channel::RecvStatus::Timeout);
    return m;
  }

  // Hands the decode on to the test's decoder, which outlives the thread.
  struct Forwarding final : Decoder {
    explicit Forwarding(FakeDecoder& d) : target(d) {}
    std::optional<std::vector<std::string>> decode(std::span<const float> s, std::int32_t t,
                                                   std::int32_t c,
                                                   const StopDeadline& stop) override {
      return target.decode(s, t, c, stop);
    }
    FakeDecoder& target;
  };

  // Every read of the clock moves it 500 ms on, so decodes fall due after a
  // few passes whatever the real time.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(500ms);
  FakeDecoder decoder{*clock};
  std::shared_ptr<words::WordListState> words =
      std::make_shared<words::WordListState>(words::build_word_set({}));
  std::shared_ptr<StopDeadline> stop = std::make_shared<StopDeadline>();
  channel::Sender<AudioChunk> audio_tx;
  channel::Receiver<AudioChunk> audio_rx;
  channel::Sender<TranscriberMessage> messages_tx;
  channel::Receiver<TranscriberMessage> messages_rx;
  std::thread thread;
};

TEST_F(LoopTest, EndsQuietlyWhenTheAudioEnds) {
  start();
  ASSERT_TRUE(audio_tx.send(tone(0.3f, 500ms)));  // too short to decode
  audio_tx.reset();
  EXPECT_EQ(next(), std::nullopt);
  thread.join();
  EXPECT_TRUE(decoder.calls().empty());
}

TEST_F(LoopTest, EndsQuietlyOnItsStopFlag) {
  start();
  ASSERT_TRUE(audio_tx.send(tone(0.3f, 500ms)));
  stop->request_within(kStopGrace);
  EXPECT_EQ(next(), std::nullopt);
  thread.join();
  EXPECT_FALSE(audio_tx.send(tone(0.3f, 100ms)));  // the receiver is gone
}

TEST_F(LoopTest, StopSetBeforeTheStartDecodesNothing) {
  ASSERT_TRUE(audio_tx.send(tone(0.3f, 5000ms)));
  stop->request_within(kStopGrace);
  start();
  EXPECT_EQ(next(), std::nullopt);
  thread.join();
  EXPECT_TRUE(decoder.calls().empty());
}

TEST_F(LoopTest, FailuresReportOneErrorAfterLettingGoOfTheAudio) {
  struct Case {
    bool start_fails;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{true, "Could not initialize the speech model"},
                                         {false, "The speech model failed on a chunk of audio"}}) {
    SCOPED_TRACE(c.message);
    open_channels();
    decoder.script({{{}, true}});
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(audio_tx.send(tone(0.3f, 100ms)));
    start(c.start_fails);
    auto m = next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, (TranscriberMessage{TranscriberMessage::Error{c.message}}));
    // The capture's blocks are dropped from here on.
    EXPECT_FALSE(audio_tx.send(tone(0.3f, 100ms)));
    EXPECT_EQ(next(), std::nullopt);
    thread.join();
  }
}

TEST_F(LoopTest, DrainsAllWaitingAudioBeforeDeciding) {
  // Blocks that piled up (as during a slow decode) all join the buffer at once.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(audio_tx.send(tone(0.3f, 100ms)));
  start();
  auto m = next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (TranscriberMessage{TranscriberMessage::Interim{"hello there"}}));
  EXPECT_EQ(decoder.calls().at(0).samples, 48'000u);
  EXPECT_GE(decoder.calls().at(0).n_threads, 1);
  EXPECT_LE(decoder.calls().at(0).n_threads, transcriber_thread_count());
}

std::string thread_name(std::thread& t) {
  char name[32] = {};
  pthread_getname_np(t.native_handle(), name, sizeof name);
  return name;
}

// The whole thread on whisper.cpp with a generated model that always hears
// " What the fuck".
TEST(TranscriberThread, TranscribesWithARealModel) {
  auto context = share_speech_context(new_speech_context(testing::scripted_model()));
  ASSERT_NE(context, nullptr);
  std::weak_ptr<whisper_context> watch = context;
  auto [audio_tx, audio_rx] = channel::make_channel<AudioChunk>();
  auto [messages_tx, messages_rx] = channel::make_channel<TranscriberMessage>();
  auto words = std::make_shared<words::WordListState>(words::build_word_set({}));
  auto thread = TranscriberThread::start(std::move(audio_rx), std::move(messages_tx),
                                         std::move(context), words);
  thread.begin();
  auto next = [&rx = messages_rx] {
    channel::RecvStatus status;
    auto m = rx.recv_timeout(180s, &status);
    EXPECT_NE(status, channel::RecvStatus::Timeout);
    return m;
  };

  ASSERT_TRUE(audio_tx.send(tone(0.3f, 2000ms)));
  auto slip = next();
  ASSERT_TRUE(slip.has_value());
  ASSERT_TRUE(std::holds_alternative<TranscriberMessage::Slip>(slip->value));
  const auto& report = std::get<TranscriberMessage::Slip>(slip->value).report;
  EXPECT_EQ(report.hit.phrase, "fuck");
  EXPECT_EQ(report.hit.start, 9u);
  EXPECT_EQ(report.hit.end, 13u);
  EXPECT_EQ(report.hit.tier, words::Tier::Strong);
  EXPECT_EQ(report.count, 1u);
  EXPECT_EQ(next(), (TranscriberMessage{TranscriberMessage::Interim{"What the fuck"}}));
  EXPECT_EQ(thread_name(thread.handle()), "vexmoor-transcr");

  // Quiet audio ends the utterance; the word was already reported for it.
  ASSERT_TRUE(audio_tx.send(tone(0.0f, 1500ms)));
  std::optional<TranscriberMessage> m;
  do {
    m = next();
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(std::holds_alternative<TranscriberMessage::Slip>(m->value));
  } while (std::holds_alternative<TranscriberMessage::Interim>(m->value));
  EXPECT_EQ(*m, (TranscriberMessage{TranscriberMessage::Committed{"What the fuck"}}));

  audio_tx.reset();
  EXPECT_EQ(next(), std::nullopt);
  thread.finished().wait();
  EXPECT_TRUE(thread.stop());
  EXPECT_TRUE(watch.expired());  // the thread was the context's last holder
}

// Stopping the thread in the middle of a decode answers within the bound
// whether the decoder honours the abort or, like a model step on a machine
// too busy to run it, does not look at it for a long while. Either way the
// pump's channel closes at once and the decode reports nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopBound = 600ms;
#else
constexpr auto kStopBound = 250ms;
#endif

// Sits in its decode until the stop deadline has passed, then for `late`
// longer before it answers a line with a listed word.
struct StuckDecoder final : Decoder {
  struct Control {
    std::promise<void> entered;
    std::shared_future<void> release;  // ready when the late answer may go
  };
  explicit StuckDecoder(std::shared_ptr<Control> c) : control(std::move(c)) {}
  std::optional<std::vector<std::string>> decode(std::span<const float>, std::int32_t, std::int32_t,
                                                 const StopDeadline& stop) override {
    control->entered.set_value();
    while (!stop.passed()) std::this_thread::sleep_for(1ms);
    control->release.wait();
    return std::vector<std::string>{" oh shit"};
  }
  std::shared_ptr<Control> control;
};

TEST(TranscriberThread, StopsWithinItsBoundDuringADecode) {
  for (const bool honours_abort : {true, false}) {
    SCOPED_TRACE(honours_abort ? "honours the abort" : "ignores the abort");
    auto [audio_tx, audio_rx] = channel::make_channel<AudioChunk>();
    auto [messages_tx, messages_rx] = channel::make_channel<TranscriberMessage>();
    auto control = std::make_shared<StuckDecoder::Control>();
    std::promise<void> release;
    control->release = release.get_future().share();
    if (honours_abort) release.set_value();
    auto entered = control->entered.get_future();
    auto thread = TranscriberThread::start(
        std::move(audio_rx), std::move(messages_tx), nullptr,
        std::make_shared<words::WordListState>(words::build_word_set({})),
        [control](SharedSpeechContext) { return std::make_unique<StuckDecoder>(control); },
        std::make_shared<FakeClock>(500ms));
    thread.begin();
    ASSERT_TRUE(audio_tx.send(tone(0.3f, 2000ms)));
    ASSERT_EQ(entered.wait_for(20s), std::future_status::ready);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(thread.stop(), honours_abort);
    channel::RecvStatus status;
    EXPECT_EQ(messages_rx.recv_timeout(kStopBound, &status), std::nullopt);
    EXPECT_EQ(status, channel::RecvStatus::Disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopBound);

    // The late answer of a decode left behind is never heard.
    if (!honours_abort) release.set_value();
    EXPECT_EQ(thread.finished().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(audio_tx.send(tone(0.3f, 100ms)));  // it has let go of its audio
  }
}

// Priming runs before the user has said anything, so a Stop often comes
// while it runs: it ends within the same bound as a stop during a decode, and
// nothing is decoded after it.
TEST(TranscriberThread, StopsWithinItsBoundDuringPriming) {
  struct Primer final : Decoder {
    explicit Primer(std::shared_ptr<std::promise<void>> e, std::shared_ptr<std::atomic<int>> d)
        : entered(std::move(e)), decodes(std::move(d)) {}
    std::optional<std::vector<std::string>> decode(std::span<const float>, std::int32_t,
                                                   std::int32_t, const StopDeadline&) override {
      ++*decodes;
      return std::vector<std::string>{" oh shit"};
    }
    // As whisper does with its abort callback: gives up once the deadline passes.
    void prime(std::int32_t, const StopDeadline& stop) override {
      entered->set_value();
      while (!stop.passed()) std::this_thread::sleep_for(1ms);
    }
    std::shared_ptr<std::promise<void>> entered;
    std::shared_ptr<std::atomic<int>> decodes;
  };
  auto entered = std::make_shared<std::promise<void>>();
  auto decodes = std::make_shared<std::atomic<int>>(0);
  auto primed = entered->get_future();
  auto [audio_tx, audio_rx] = channel::make_channel<AudioChunk>();
  auto [messages_tx, messages_rx] = channel::make_channel<TranscriberMessage>();
  auto thread = TranscriberThread::start(
      std::move(audio_rx), std::move(messages_tx), nullptr,
      std::make_shared<words::WordListState>(words::build_word_set({})),
      [entered, decodes](SharedSpeechContext) {
        return std::make_unique<Primer>(entered, decodes);
      },
      std::make_shared<FakeClock>(500ms));
  thread.begin();
  // Speech already waits while the priming runs.
  ASSERT_TRUE(audio_tx.send(tone(0.3f, 2000ms)));
  ASSERT_EQ(primed.wait_for(20s), std::future_status::ready);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(thread.stop());
  channel::RecvStatus status;
  EXPECT_EQ(messages_rx.recv_timeout(kStopBound, &status), std::nullopt);
  EXPECT_EQ(status, channel::RecvStatus::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopBound);
  EXPECT_EQ(decodes->load(), 0);
}

}  // namespace
}  // namespace vx::transcribe
