#include "transcribe/transcriber.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"

namespace vx::transcribe {
namespace {

using namespace std::chrono_literals;
using testing::DecodeCall;
using testing::FakeClock;
using testing::FakeDecoder;
using testing::tone;
using Reply = FakeDecoder::Reply;

TEST(NoiseFloor, FallsFastRisesSlowly) {
  EXPECT_FLOAT_EQ(next_noise_floor(0.012f, 0.0f), 0.0096f);
  EXPECT_FLOAT_EQ(next_noise_floor(0.012f, 0.1f), 0.012f * 0.995f + 0.1f * 0.005f);
  // A NaN-free peak equal to the floor counts as "not below" it.
  EXPECT_FLOAT_EQ(next_noise_floor(0.02f, 0.02f), 0.02f);
}

TEST(NoiseFloor, ThresholdSettlesWithinItsLimits) {
  struct Case {
    float room_peak;
    float threshold;
  };
  // A noisy room whose floor settles at 0.05 keeps the threshold at 0.06; a
  // silent one keeps it at 0.012; in between it is 2.5 x the floor.
  for (auto c : std::vector<Case>{{0.05f, 0.06f}, {0.0f, 0.012f}, {0.016f, 0.04f}}) {
    float floor = kInitialNoiseFloor;
    for (int pass = 0; pass < 5000; ++pass) floor = next_noise_floor(floor, c.room_peak);
    EXPECT_NEAR(quiet_threshold(floor), c.threshold, 1e-4f) << "peaks of " << c.room_peak;
  }
}

TEST(Window, FromTheMeasuredSpeed) {
  struct Case {
    bool warm;
    double speed;
    double duration_secs;
    double window_secs;
    std::int32_t audio_ctx;
  };
  const std::vector<Case> cases = {
      {false, 0.0, 5.0, 14.0, 0},       // cold: longest window, full context
      {false, 0.5, 5.0, 14.0, 0},       // the speed is not read while cold
      {true, 0.2, 5.5, 5.5, 384},       // (5.5 + 2) s of frames rounds up to 384
      {true, 0.08, 13.75, 13.75, 896},  // ceil(15.75 x 50 / 128) = 7 steps
      {true, 0.05, 14.0, 14.0, 0},      // 0.05 x 14 <= 1.1: full context
      {true, 0.5, 4.0, 4.0, 384},       // 2.2 s raised to 4 s
      {true, 0.0, 3.0, 14.0, 0},        // unmeasurably fast: 1.1 / 0.0001
      {true, 0.2, 26.0, 5.5, 1408},     // piled-up audio still fits the context
      {true, 0.2, 27.0, 5.5, 0},        // beyond 1499 frames: full context
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "warm " << c.warm << " speed " << c.speed << " d " << c.duration_secs);
    const auto window = utterance_window(c.warm, c.speed);
    EXPECT_NEAR(static_cast<double>(window.count()), c.window_secs * 1e9, 1.0);
    const auto d =
        std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(c.duration_secs));
    EXPECT_EQ(audio_context_for(c.warm, c.speed, d), c.audio_ctx);
  }
}

TEST(JoinSegments, TrimsFiltersAndRepairs) {
  struct Case {
    std::vector<std::string> segments;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{" Hello", " world. "}, "Hello world."},
      {{"  ", "", " ok"}, "ok"},
      {{"(music)", " hi", "*laughs*", "*", "[BLANK_AUDIO]"}, "hi"},
      {{"(not closed", "closed)", "*half", "[x] y"}, "(not closed closed) *half [x] y"},
      {{" (", " [", " )"}, "( [ )"},  // one-byte pieces that are not annotations
      {{"\t\n"}, ""},
      // Unicode spaces too: no-break, em, ideographic.
      {{"\xC2\xA0Hello\xE2\x80\x83", "\xE3\x80\x80"}, "Hello"},
      {{"\xC2\xA0(music)\xC2\xA0", " caf\xC3\xA9\xC2\xA0"}, "caf\xC3\xA9"},
      {{"caf\xC3"}, "caf\xEF\xBF\xBD"},    // truncated at the end
      {{"\xE2\x82 x"}, "\xEF\xBF\xBD x"},  // one truncated sequence
      {{"a\xFF\xFE"
        "b"},
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},                                                       // two stray bytes
      {{"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {{"\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
      {{"na\xC3\xAFve \xF0\x9F\x98\x80"}, "na\xC3\xAFve \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_segments(c.segments), c.line);
}

// The loop's decisions, pass by pass, on audio that arrives as the capture
// delivers it: 100 ms blocks, one pass after each.
class TranscriberTest : public ::testing::Test {
 protected:
  void feed(float amplitude, std::chrono::milliseconds length) {
    for (auto done = 0ms; done < length; done += 100ms) block(amplitude);
  }
  void block(float amplitude) {
    clock.advance(100ms);
    transcriber.append(tone(amplitude, 100ms));
    ASSERT_TRUE(transcriber.process());
  }
  std::vector<TranscriberMessage> take() {
    std::vector<TranscriberMessage> out;
    while (auto m = channel.second.try_recv(nullptr)) out.push_back(std::move(*m));
    return out;
  }
  static std::vector<std::string> slip_phrases(const std::vector<TranscriberMessage>& messages) {
    std::vector<std::string> phrases;
    for (const auto& m : messages)
      if (auto* slip = std::get_if<TranscriberMessage::Slip>(&m.value)) {
        EXPECT_EQ(slip->report.count, 1u);
        phrases.push_back(slip->report.hit.phrase);
      }
    return phrases;
  }

  FakeClock clock;
  FakeDecoder decoder{clock};
  words::WordListState words{words::build_word_set({})};
  std::pair<channel::Sender<TranscriberMessage>, channel::Receiver<TranscriberMessage>> channel =
      channel::make_channel<TranscriberMessage>();
  MessageOutlet outlet{channel.first};
  StopDeadline stop;
  FixedThreads seven{7};
  Transcriber transcriber{decoder, words, outlet, clock, seven, stop};
};

TEST_F(TranscriberTest, ConstantSilenceNeverDecodes) {
  feed(0.001f, 1600ms);
  EXPECT_EQ(transcriber.buffered(), 25'600u);  // quiet since 1.1 s, not yet for 600 ms
  block(0.001f);
  EXPECT_EQ(transcriber.buffered(), 0u);  // committed and thrown away
  feed(0.001f, 5000ms);
  EXPECT_TRUE(decoder.calls().empty());
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(transcriber.warm());
}

TEST_F(TranscriberTest, SpeechThenSilenceCommitsOnceQuietForLongEnough) {
  feed(0.3f, 2000ms);
  auto interim = take();
  ASSERT_FALSE(interim.empty());
  EXPECT_EQ(interim.back(), (TranscriberMessage{TranscriberMessage::Interim{"hello there"}}));
  decoder.line = " hello there, friend";

  // A noisy room after the speech: its peaks stay below the 0.06 threshold.
  // The last 0.6 s turn quiet after 6 such blocks; 600 ms later it commits.
  int silent_blocks = 0;
  std::vector<TranscriberMessage> got;
  while (got.empty() || !std::holds_alternative<TranscriberMessage::Committed>(got.back().value)) {
    ASSERT_LT(silent_blocks, 30);
    block(0.04f);
    ++silent_blocks;
    auto more = take();
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(silent_blocks, 12);
  EXPECT_EQ(got.back(), (TranscriberMessage{TranscriberMessage::Committed{"hello there, friend"}}));
  EXPECT_EQ(transcriber.buffered(), 0u);
  EXPECT_EQ(decoder.calls().back().samples, 32'000u + 12 * 1'600u);
}

TEST_F(TranscriberTest, DecodesAtMostEvery900Milliseconds) {
  feed(0.3f, 6000ms);
  const auto calls = decoder.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].samples, 17'600u);  // due since the start, once 1.1 s are in
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].samples - calls[i - 1].samples, 14'400u);  // 900 ms later
  for (const auto& c : calls) EXPECT_EQ(c.n_threads, 7);
}

TEST_F(TranscriberTest, SlipsAreReportedOncePerUtterance) {
  decoder.script({
      {{" fuck this,", " fuck"}},            // heard twice: two slips, then the line
      {{" fuck this, fuck"}},                // the same again: only the line
      {{" fuck this, fuck and damn fuck"}},  // a third time and a new word
  });
  feed(0.3f, 1100ms);
  auto first = take();
  EXPECT_EQ(slip_phrases(first), (std::vector<std::string>{"fuck", "fuck"}));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2], (TranscriberMessage{TranscriberMessage::Interim{"fuck this, fuck"}}));
  const auto& second_hit = std::get<TranscriberMessage::Slip>(first[1].value).report.hit;
  EXPECT_EQ(second_hit.start, 11u);  // the span of the second occurrence in the line
  EXPECT_EQ(second_hit.end, 15u);

  feed(0.3f, 900ms);
  auto second = take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TranscriberMessage::Interim>(second[0].value));

  feed(0.3f, 900ms);
  auto third = take();
  EXPECT_EQ(slip_phrases(third), (std::vector<std::string>{"damn", "fuck"}));
  ASSERT_EQ(third.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TranscriberMessage::Interim>(third[2].value));

  // The next utterance hears the word afresh.
  decoder.line = " fuck";
  feed(0.0f, 1200ms);  // commits: already reported, so only lines
  auto commit = take();
  EXPECT_TRUE(slip_phrases(commit).empty());
  ASSERT_FALSE(commit.empty());
  EXPECT_EQ(commit.back(), (TranscriberMessage{TranscriberMessage::Committed{"fuck"}}));
  feed(0.3f, 1100ms);
  EXPECT_EQ(slip_phrases(take()), (std::vector<std::string>{"fuck"}));
}

TEST_F(TranscriberTest, EmptyCommittedLineSendsNothing) {
  feed(0.3f, 1100ms);
  ASSERT_EQ(take().size(), 1u);
  decoder.line = " [BLANK_AUDIO]";
  feed(0.0f, 1200ms);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(transcriber.buffered(), 0u);
  EXPECT_TRUE(transcriber.warm());
}

TEST_F(TranscriberTest, ColdWindowIsFourteenSeconds) {
  struct Case {
    std::chrono::milliseconds piled_up;
    bool committed;
  };
  for (auto c : std::vector<Case>{{13'900ms, false}, {14'000ms, true}}) {
    FakeClock fresh_clock;
    FakeDecoder fresh_decoder{fresh_clock};
    Transcriber t{fresh_decoder, words, outlet, fresh_clock, seven, stop};
    t.append(tone(0.3f, c.piled_up));
    ASSERT_TRUE(t.process());  // not yet due: only a commit decodes now
    auto got = take();
    ASSERT_EQ(got.size(), c.committed ? 1u : 0u) << c.piled_up.count() << " ms";
    if (c.committed) {
      EXPECT_TRUE(std::holds_alternative<TranscriberMessage::Committed>(got[0].value));
      EXPECT_EQ(fresh_decoder.calls()[0].audio_ctx, 0);
    }
  }
}

TEST_F(TranscriberTest, WindowAndAudioContextFollowTheMeasuredSpeed) {
  struct Case {
    double speed;
    std::size_t commit_samples;
    std::int32_t audio_ctx;
  };
  for (auto c : std::vector<Case>{{0.2, 88'000, 384}, {0.08, 220'000, 896}, {0.05, 224'000, 0}}) {
    SCOPED_TRACE(::testing::Message() << "speed " << c.speed);
    FakeClock fresh_clock;
    FakeDecoder fresh_decoder{fresh_clock};
    fresh_decoder.realtime_factor = c.speed;
    Transcriber t{fresh_decoder, words, outlet, fresh_clock, seven, stop};
    // Loud audio never turns quiet: the utterance ends at the window.
    while (t.buffered() < 240'000) {
      fresh_clock.advance(100ms);
      t.append(tone(0.3f, 100ms));
      ASSERT_TRUE(t.process());
      if (!take().empty() && t.buffered() == 0) break;
    }
    const auto calls = fresh_decoder.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().audio_ctx, 0);  // cold
    EXPECT_NEAR(t.speed(), c.speed, 1e-6);
    // The commit falls on the first block at or beyond the window.
    EXPECT_GE(calls.back().samples, c.commit_samples);
    EXPECT_LT(calls.back().samples, c.commit_samples + 1'600);
    EXPECT_EQ(calls.back().audio_ctx, c.audio_ctx);
    EXPECT_EQ(t.buffered(), 0u);
  }
}

TEST_F(TranscriberTest, LoudBackgroundEndsUtterancesOnlyAtTheWindow) {
  decoder.line = "";  // nothing recognisable in the noise
  feed(0.2f, 13'900ms);
  EXPECT_EQ(transcriber.buffered(), 222'400u);
  EXPECT_GT(transcriber.noise_floor(), 0.024f);  // the threshold is at its 0.06 limit
  block(0.2f);
  EXPECT_EQ(transcriber.buffered(), 0u);
  EXPECT_EQ(decoder.calls().back().samples, 224'000u);
  EXPECT_TRUE(take().empty());
}

TEST_F(TranscriberTest, DecodeFailureEndsTheLoop) {
  decoder.script({Reply{{}, true}});
  feed(0.3f, 1000ms);
  transcriber.append(tone(0.3f, 100ms));
  clock.advance(100ms);
  EXPECT_FALSE(transcriber.process());
  EXPECT_TRUE(take().empty());
}

TEST_F(TranscriberTest, BufferRoomShrinksBackAfterAnUtterance) {
  EXPECT_EQ(transcriber.room(), kInitialRoom);
  transcriber.append(tone(0.3f, 16'000ms));  // audio that piled up during a long decode
  ASSERT_TRUE(transcriber.process());
  EXPECT_EQ(transcriber.buffered(), 0u);
  EXPECT_EQ(transcriber.room(), kRoomAfterDiscard);
}

TEST_F(TranscriberTest, NanSamplesNeitherCountAsPeaksNorAsLoud) {
  std::vector<float> nan_block(1'600, std::numeric_limits<float>::quiet_NaN());
  for (int i = 0; i < 17; ++i) {
    clock.advance(100ms);
    transcriber.append(nan_block);
    ASSERT_TRUE(transcriber.process());
  }
  EXPECT_EQ(transcriber.buffered(), 0u);  // quiet, committed, discarded undecoded
  EXPECT_TRUE(decoder.calls().empty());
  EXPECT_FALSE(std::isnan(transcriber.noise_floor()));
}

// A stop that comes during a decode: the decode still counts when it ends
// before the deadline, and reports nothing when it ends after it (aborted or
// not). Either way no further decode starts.
TEST_F(TranscriberTest, AStopLetsADecodeCountOnlyWithinItsDeadline) {
  struct Case {
    std::string name;
    std::chrono::seconds grace;
    bool counted;
  };
  for (const auto& c : std::vector<Case>{{"within", 3600s, true}, {"past", -1s, false}}) {
    SCOPED_TRACE(c.name);
    FakeClock fresh_clock;
    FakeDecoder fresh_decoder{fresh_clock};
    fresh_decoder.line = " oh shit";
    StopDeadline fresh_stop;
    fresh_decoder.during_decode = [&] { fresh_stop.request_within(c.grace); };
    Transcriber t{fresh_decoder, words, outlet, fresh_clock, seven, fresh_stop};
    for (int i = 0; i < 30; ++i) {
      fresh_clock.advance(100ms);
      t.append(tone(0.3f, 100ms));
      ASSERT_TRUE(t.process());  // an aborted decode is no failure
    }
    EXPECT_EQ(fresh_decoder.calls().size(), 1u);
    const auto got = take();
    EXPECT_EQ(got.size(), c.counted ? 2u : 0u);
    EXPECT_EQ(slip_phrases(got),
              c.counted ? std::vector<std::string>{"shit"} : std::vector<std::string>{});
  }
}

// Past the deadline the decoder's failure is the abort, not a model failure.
TEST_F(TranscriberTest, AnAbortedDecodeIsNoFailure) {
  decoder.script({Reply{{}, true}});
  decoder.during_decode = [&] { stop.request_within(-1s); };
  feed(0.3f, 1100ms);
  EXPECT_EQ(decoder.calls().size(), 1u);
  EXPECT_TRUE(take().empty());
}

TEST_F(TranscriberTest, CarriesOnWhenThePumpIsGone) {
  channel.second.reset();
  feed(0.3f, 2000ms);
  EXPECT_EQ(decoder.calls().size(), 2u);
  EXPECT_TRUE(transcriber.warm());
}

// A decoder whose priming is itself a decode: of silence, on a fake of its
// own that hears a listed word and takes time on the loop's clock, as a real
// priming decode does.
struct PrimedDecoder final : Decoder {
  PrimedDecoder(FakeDecoder& r, FakeDecoder& p) : real(r), primer(p) {}
  std::optional<std::vector<std::string>> decode(std::span<const float> s, std::int32_t t,
                                                 std::int32_t c, const StopDeadline& d) override {
    return real.decode(s, t, c, d);
  }
  void prime(std::int32_t t, const StopDeadline& d) override {
    (void)primer.decode(std::vector<float>(17'600, 0.0f), t, 0, d);
  }
  FakeDecoder& real;
  FakeDecoder& primer;
};

// Priming happens before the first pass and leaves everything the loop
// measures and decides as it would have been: the same decodes (lengths,
// threads, contexts), the same lines and slips, the same speed and warm flag
// after every pass; what the priming decode heard is never reported.
TEST(Priming, ChangesNothingTheLoopMeasuresOrDecides) {
  struct Trace {
    std::vector<DecodeCall> calls;
    std::vector<TranscriberMessage> messages;
    std::vector<std::pair<double, bool>> after_each_pass;
    std::vector<DecodeCall> priming;
  };
  const auto run = [](bool primed) {
    Trace trace;
    FakeClock clock;
    FakeDecoder real{clock}, primer{clock};
    real.realtime_factor = 0.2;  // fast enough for the reduced context once warm
    real.script({Reply{{" oh"}}, Reply{{" oh shit"}}, Reply{{""}}, Reply{{" damn"}}});
    primer.realtime_factor = 0.5;
    primer.line = " fuck";
    PrimedDecoder decoder(real, primer);
    words::WordListState words{words::build_word_set({})};
    auto [tx, rx] = channel::make_channel<TranscriberMessage>();
    MessageOutlet outlet{tx};
    StopDeadline stop;
    FixedThreads seven{7};
    Transcriber t{decoder, words, outlet, clock, seven, stop};
    if (primed) t.prime();
    EXPECT_FALSE(t.warm());
    // Two utterances, each speech then enough quiet to commit it.
    for (const auto& [amplitude, blocks] :
         std::vector<std::pair<float, int>>{{0.3f, 25}, {0.0f, 20}, {0.3f, 30}, {0.0f, 20}}) {
      for (int i = 0; i < blocks; ++i) {
        clock.advance(100ms);
        t.append(tone(amplitude, 100ms));
        EXPECT_TRUE(t.process());
        trace.after_each_pass.emplace_back(t.speed(), t.warm());
      }
    }
    while (auto m = rx.try_recv(nullptr)) trace.messages.push_back(std::move(*m));
    trace.calls = real.calls();
    trace.priming = primer.calls();
    return trace;
  };
  const Trace plain = run(false), primed = run(true);
  ASSERT_FALSE(plain.messages.empty());
  ASSERT_EQ(primed.priming.size(), 1u);
  EXPECT_EQ(primed.priming[0].n_threads, 7);
  EXPECT_EQ(primed.priming[0].audio_ctx, 0);
  ASSERT_GE(plain.calls.size(), 4u);
  EXPECT_EQ(plain.calls.front().audio_ctx, 0);  // the first real decode is still cold
  EXPECT_NE(plain.calls.back().audio_ctx, 0);   // and later ones follow the speed
  ASSERT_EQ(primed.calls.size(), plain.calls.size());
  for (std::size_t i = 0; i < plain.calls.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "decode " << i);
    EXPECT_EQ(primed.calls[i].samples, plain.calls[i].samples);
    EXPECT_EQ(primed.calls[i].n_threads, plain.calls[i].n_threads);
    EXPECT_EQ(primed.calls[i].audio_ctx, plain.calls[i].audio_ctx);
  }
  EXPECT_EQ(primed.messages, plain.messages);
  EXPECT_EQ(primed.after_each_pass, plain.after_each_pass);
  for (const auto& m : primed.messages) {
    if (auto* slip = std::get_if<TranscriberMessage::Slip>(&m.value)) {
      EXPECT_NE(slip->report.hit.phrase, "fuck");
    }
  }
}

// A loop on a primed decoder, with the thread counts of `threads`.
struct PrimedLoop {
  explicit PrimedLoop(ThreadChoice& threads) : t{decoder, words, outlet, clock, threads, stop} {}
  FakeClock clock;
  FakeDecoder real{clock}, primer{clock};
  PrimedDecoder decoder{real, primer};
  words::WordListState words{words::build_word_set({})};
  std::pair<channel::Sender<TranscriberMessage>, channel::Receiver<TranscriberMessage>> channel =
      channel::make_channel<TranscriberMessage>();
  MessageOutlet outlet{channel.first};
  StopDeadline stop;
  Transcriber t;
};

// A stop asked for before priming skips it: a session stopped at once costs
// no model time.
TEST(Priming, SkippedOnceAStopIsAskedFor) {
  FixedThreads seven{7};
  PrimedLoop loop{seven};
  loop.stop.request_within(kStopGrace);
  loop.t.prime();
  EXPECT_TRUE(loop.primer.calls().empty());
}

// The count is asked for right before each decode, the priming one first,
// and each decode runs with the answer; passes that decode nothing do not ask,
// so each choice measures the time since the previous decode began.
TEST(ThreadChoiceAsked, BeforeEveryDecodeAndOnlyThen) {
  struct Counting final : ThreadChoice {
    std::int32_t choose() override { return ++asked; }
    std::int32_t asked = 0;
  } threads;
  PrimedLoop loop{threads};
  loop.t.prime();
  ASSERT_EQ(loop.primer.calls().size(), 1u);
  EXPECT_EQ(loop.primer.calls()[0].n_threads, 1);
  for (const auto& [amplitude, blocks] :
       std::vector<std::pair<float, int>>{{0.001f, 30}, {0.3f, 40}, {0.001f, 30}}) {
    for (int i = 0; i < blocks; ++i) {
      loop.clock.advance(100ms);
      loop.t.append(tone(amplitude, 100ms));
      ASSERT_TRUE(loop.t.process());
    }
  }
  const auto calls = loop.real.calls();
  ASSERT_GE(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].n_threads, static_cast<std::int32_t>(i) + 2) << "decode " << i;
  EXPECT_EQ(threads.asked, static_cast<std::int32_t>(calls.size()) + 1);
}

}  // namespace
}  // namespace vx::transcribe
