// Loading speech models and decoding with whisper.cpp, on model files the
// tests generate.
#include "transcribe/speech.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "generated_model.h"
#include "modelgen/modelgen.h"
#include "transcribe/decoder.h"
#include "transcribe/transcriber.h"

namespace vx::transcribe {
namespace {

using namespace std::chrono_literals;
using testing::tone;

TEST(SpeechContext, MissingModelFileGivesNoContext) {
  EXPECT_EQ(new_speech_context("/nonexistent/ggml-base.en.bin"), nullptr);
}

TEST(SpeechContext, FilesThatAreNotModelsGiveNoContext) {
  const auto garbage = std::filesystem::path(::testing::TempDir()) / "garbage.bin";
  {
    std::ofstream out(garbage, std::ios::binary);
    out << "this is not a ggml model file, only some text that is long enough to read";
  }
  EXPECT_EQ(new_speech_context(garbage), nullptr);
  std::filesystem::remove(garbage);

  // A real model cut short, as an interrupted copy would leave it: in its
  // header, its vocabulary, its tensors, or by its very last byte. (Under
  // AddressSanitizer this also shows that no failed load keeps memory.)
  const auto& whole = testing::scripted_model();
  const auto size = std::filesystem::file_size(whole);
  const auto cut = std::filesystem::path(::testing::TempDir()) / "cut.bin";
  for (auto keep : {std::uintmax_t{30}, std::uintmax_t{200'000}, size / 2, size - 1}) {
    std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, keep);
    EXPECT_EQ(new_speech_context(cut), nullptr) << keep << " of " << size << " bytes";
  }
  std::filesystem::remove(cut);
}

TEST(SpeechContext, StrayBytesAfterTheLastTensorAreTolerated) {
  // Fewer bytes than a tensor header after the end: whisper ignores them.
  const auto padded = std::filesystem::path(::testing::TempDir()) / "padded.bin";
  std::filesystem::copy_file(testing::scripted_model(), padded,
                             std::filesystem::copy_options::overwrite_existing);
  {
    std::ofstream out(padded, std::ios::binary | std::ios::app);
    out << "\n\n\n\n\n";
  }
  EXPECT_NE(new_speech_context(padded), nullptr);
  std::filesystem::remove(padded);
}

TEST(SpeechContext, LastHolderFreesTheContext) {
  auto context = share_speech_context(new_speech_context(testing::scripted_model()));
  ASSERT_NE(context, nullptr);
  std::weak_ptr<whisper_context> watch = context;
  auto decoder = WhisperDecoder::create(std::move(context));
  ASSERT_NE(decoder, nullptr);
  EXPECT_FALSE(watch.expired());
  decoder.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(SpeechContext, NoDecoderWithoutAContext) {
  EXPECT_EQ(WhisperDecoder::create(nullptr), nullptr);
}

// Every decode is one greedy English pass with no fall-back and no carried
// context; whatever is not set on purpose stays at whisper's greedy default.
TEST(DecodeParams, GreedyEnglishPassWithTheLoopsThreadsAndContext) {
  const whisper_full_params d = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  for (const auto& [threads, ctx] : {std::pair{1, 0}, std::pair{8, 384}, std::pair{3, 896}}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, audio context " << ctx);
    const whisper_full_params p = decode_params(threads, ctx);
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.greedy.best_of, 1);
    EXPECT_EQ(p.n_threads, threads);
    EXPECT_EQ(p.audio_ctx, ctx);
    EXPECT_FALSE(p.translate);
    EXPECT_TRUE(p.no_context);
    EXPECT_FALSE(p.single_segment);
    EXPECT_FALSE(p.print_special);
    EXPECT_FALSE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    EXPECT_FALSE(p.print_timestamps);
    ASSERT_NE(p.language, nullptr);
    EXPECT_STREQ(p.language, "en");
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_EQ(p.temperature_inc, 0.0f);
    EXPECT_EQ(p.no_speech_thold, 0.4f);

    EXPECT_EQ(p.temperature, d.temperature);
    EXPECT_EQ(p.entropy_thold, d.entropy_thold);
    EXPECT_EQ(p.logprob_thold, d.logprob_thold);
    EXPECT_EQ(p.suppress_nst, d.suppress_nst);
    EXPECT_EQ(p.no_timestamps, d.no_timestamps);
    EXPECT_EQ(p.token_timestamps, d.token_timestamps);
    EXPECT_EQ(p.max_len, d.max_len);
    EXPECT_EQ(p.max_tokens, d.max_tokens);
    EXPECT_EQ(p.n_max_text_ctx, d.n_max_text_ctx);
    EXPECT_EQ(p.offset_ms, d.offset_ms);
    EXPECT_EQ(p.duration_ms, d.duration_ms);
    EXPECT_EQ(p.detect_language, d.detect_language);
    EXPECT_EQ(p.initial_prompt, d.initial_prompt);
    EXPECT_EQ(p.vad, d.vad);
  }
}

// Priming is a decode like any other on the same state: the next decode still
// says the script; and a deadline already passed ends it before the model runs
// its course.
TEST(GeneratedModel, PrimingLeavesTheStateReadyAndHonoursTheDeadline) {
  auto decoder =
      WhisperDecoder::create(share_speech_context(new_speech_context(testing::scripted_model())));
  ASSERT_NE(decoder, nullptr);
  StopDeadline running;
  decoder->prime(2, running);
  auto segments = decoder->decode(tone(0.3f, 2000ms), 2, 0, running);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(*segments, std::vector<std::string>{" What the fuck"});

  StopDeadline passed;
  passed.request_within(-1s);
  const auto start = std::chrono::steady_clock::now();
  decoder->prime(2, passed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A generated model says its script whatever it hears, at any audio context.
TEST(GeneratedModel, DecodesItsScript) {
  struct Case {
    std::string text;
    bool random_weights;
    std::chrono::milliseconds audio;
    float amplitude;
    std::int32_t audio_ctx;
  };
  const std::vector<Case> cases = {
      {" What the fuck", false, 2000ms, 0.3f, 0},
      {" What the fuck", false, 1100ms, 0.0f, 384},
      {" Hello", true, 3000ms, 0.5f, 384},
      {" one two three four five six seven eight nine ten", false, 5000ms, 0.1f, 0},
      {" well damn it, the the end", true, 1500ms, 0.2f, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = modelgen::small_test_model();
    spec.script = modelgen::split_script(c.text);
    spec.random_weights = c.random_weights;
    const auto path = testing::write_test_model(spec, "case");
    auto decoder = WhisperDecoder::create(share_speech_context(new_speech_context(path)));
    std::filesystem::remove(path);
    ASSERT_NE(decoder, nullptr);
    auto segments = decoder->decode(tone(c.amplitude, c.audio), 2, c.audio_ctx, StopDeadline{});
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(*segments, std::vector<std::string>{c.text});
  }
}

TEST(GeneratedModel, EachDecodeOnOneStateStandsAlone) {
  auto decoder =
      WhisperDecoder::create(share_speech_context(new_speech_context(testing::scripted_model())));
  ASSERT_NE(decoder, nullptr);
  for (auto length : {1100ms, 4000ms, 1500ms}) {
    auto segments = decoder->decode(tone(0.3f, length), 3, 0, StopDeadline{});
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(join_segments(*segments), "What the fuck");
  }
}

// whisper's abort callback reads the stop deadline: a decode gives up once it
// has passed, and the decoding state serves the next decode as before.
TEST(GeneratedModel, GivesUpOnceTheStopDeadlinePasses) {
  auto decoder =
      WhisperDecoder::create(share_speech_context(new_speech_context(testing::scripted_model())));
  ASSERT_NE(decoder, nullptr);
  StopDeadline passed;
  passed.request_within(-1s);
  EXPECT_EQ(decoder->decode(tone(0.3f, 2000ms), 2, 0, passed), std::nullopt);
  // Five minutes of audio take whisper ten windows or more: far longer than
  // the deadline, which passes in the middle.
  StopDeadline soon;
  soon.request_within(50ms);
  EXPECT_EQ(decoder->decode(tone(0.3f, 300'000ms), 2, 0, soon), std::nullopt);
  auto after = decoder->decode(tone(0.3f, 2000ms), 2, 0, StopDeadline{});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(join_segments(*after), "What the fuck");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kGiveUpBound = 600ms;
#else
constexpr auto kGiveUpBound = 250ms;
#endif

// A model of tiny.en's size decodes at its full audio context for seconds on
// one thread, most of it in steps of the encoder that each take long: a stop
// still reaches it in the middle of one. A decode gives up once the deadline
// has passed; priming, whose result nobody waits for, as soon as the stop is
// asked for, however long the grace.
TEST(GeneratedModel, GivesUpInTheMiddleOfTheEncoder) {
  const auto path = testing::write_test_model(modelgen::tiny_en_dimensions(), "tiny-en");
  auto decoder = WhisperDecoder::create(share_speech_context(new_speech_context(path)));
  std::filesystem::remove(path);
  ASSERT_NE(decoder, nullptr);
  const auto audio = tone(0.3f, 2000ms);
  for (const bool priming : {true, false}) {
    SCOPED_TRACE(priming ? "priming" : "decoding");
    StopDeadline stop;
    std::chrono::steady_clock::time_point asked;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      asked = std::chrono::steady_clock::now();
      stop.request(asked + (priming ? std::chrono::steady_clock::duration(1h)
                                    : std::chrono::steady_clock::duration(0)));
    });
    if (priming) {
      decoder->prime(1, stop);
    } else {
      EXPECT_EQ(decoder->decode(audio, 1, 0, stop), std::nullopt);
    }
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended - asked, kGiveUpBound);
  }
  auto after = decoder->decode(audio, 2, 0, StopDeadline{});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(join_segments(*after), "What the fuck");
}

TEST(ModelGen, SplitsScriptsAtSpaces) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {" What the fuck", {" What", " the", " fuck"}},
      {"Hi there", {"Hi", " there"}},
      {" a  b", {" a", " ", " b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(modelgen::split_script(c.text), c.tokens) << c.text;
}

TEST(ModelGen, RefusesWhatItCannotWrite) {
  auto too_long = modelgen::small_test_model();
  too_long.n_audio_state = 8;
  too_long.script = modelgen::split_script(" one two three four five six");
  EXPECT_THROW(modelgen::write_model(::testing::TempDir() + "/x.bin", too_long),
               std::invalid_argument);

  auto odd_heads = modelgen::small_test_model();
  odd_heads.n_audio_head = 3;
  EXPECT_THROW(modelgen::write_model(::testing::TempDir() + "/x.bin", odd_heads),
               std::invalid_argument);

  EXPECT_THROW(modelgen::write_model("/nonexistent/dir/model.bin", modelgen::small_test_model()),
               std::runtime_error);
}

}  // namespace
}  // namespace vx::transcribe
