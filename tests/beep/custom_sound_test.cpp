/*
 * Tests decode_custom_sound, mix_to_mono and display_name against files written at run time into a
 * temporary folder. The helpers expect_clip and expect_error unwrap the variant result and record
 * a gtest failure when the other alternative comes back, returning an empty value so that the test
 * goes on and reports its later checks too. Table-driven suites cover the mixing arithmetic,
 * refused files with the message the user sees, and the name shown for a path. Fixture tests write
 * WAV or MP3 data with the sound_files helpers and check rate, samples and pitch, and path tests
 * check that unopenable paths fail with "Could not open " plus the path as passed.
 */
#include "beep/custom_sound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "sound_files.h"
#include "support/audio_analysis.h"
#include "support/bounded.h"

namespace vx::beep {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempFolder;
using testing::write_pcm16_wav;
using testing::write_sound;

// Float WAV keeps the written floats as they are, which lets the WAV tests compare decoded samples
// with exact equality.
constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
// MP3 is lossy and padded by the encoder, so tests using it check rate, length, pitch and peak
// within tolerances rather than samples.
constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
// Refused cases match this with StartsWith and look for a format-specific part elsewhere in the
// message.
constexpr std::string_view kUnreadable = "That file isn't a sound Vexmoor can read: ";

// On error this returns a default-constructed clip, so the caller's checks fail instead of reading
// a missing alternative; tests that index samples first assert the size.
CustomSoundClip expect_clip(const std::filesystem::path& path) {
  auto result = decode_custom_sound(path.string());
  if (auto* error = std::get_if<BeepError>(&result)) {
    ADD_FAILURE() << path << ": " << error->message;
    return {};
  }
  return std::get<CustomSoundClip>(std::move(result));
}

// The mirror of expect_clip: it yields the message, or an empty string plus a failure when the
// file decoded as a sound.
std::string expect_error(const std::string& path) {
  auto result = decode_custom_sound(path);
  if (auto* error = std::get_if<BeepError>(&result)) return error->message;
  ADD_FAILURE() << path << " was read as a sound";
  return {};
}

// interleaved need not be a multiple of channels, which is how the short-last-group cases are
// expressed.
struct MixCase {
  const char* name;
  std::uint32_t channels;
  std::vector<float> interleaved;
  std::vector<float> mono;
};

class MixToMono : public ::testing::TestWithParam<MixCase> {};

// Worked cases: stereo_short_last gives (0.5+0.25)/2 = 0.375, then the lone 0.5 divided by 2 =
// 0.25; three_short_last gives 0.9/3 = 0.3, then 0.6/3 = 0.2. The six case spells out
// left-to-right summation so that the float result matches exactly.
TEST_P(MixToMono, AveragesEachGroupOverTheFullChannelCount) {
  const auto& c = GetParam();
  EXPECT_EQ(mix_to_mono(c.interleaved, c.channels), c.mono);
}

// The lambda names each instance after its case, so failures and filters show names such as
// stereo_short_last.
INSTANTIATE_TEST_SUITE_P(
    Table, MixToMono,
    ::testing::Values(MixCase{"mono", 1, {0.5f, -0.25f}, {0.5f, -0.25f}},
                      MixCase{"stereo", 2, {0.5f, 0.25f, -1.0f, 0.5f}, {0.375f, -0.25f}},
                      // The short last group is still divided by the full count.
                      MixCase{"stereo_short_last", 2, {0.5f, 0.25f, 0.5f}, {0.375f, 0.25f}},
                      MixCase{"six",
                              6,
                              {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
                              {(((((0.1f + 0.2f) + 0.3f) + 0.4f) + 0.5f) + 0.6f) / 6.0f}},
                      MixCase{"three_short_last", 3, {0.3f, 0.3f, 0.3f, 0.6f}, {0.3f, 0.2f}},
                      MixCase{"empty", 2, {}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each test gets its own fresh TempFolder, so file names may repeat across tests.
class CustomSoundFile : public ::testing::Test {
 protected:
  TempFolder dir_;
};

TEST_F(CustomSoundFile, StereoWavIsMixedToMonoAtItsOwnRate) {
  const auto path = dir_ / "stereo.wav";
  // Frames (0.5, 0.25), (-0.5, 0.1) and (0.0, 1.0) average to 0.375, -0.2 and 0.5; the name is the
  // file name without its folder.
  write_sound(path, kFloatWav, 22050, 2, {0.5f, 0.25f, -0.5f, 0.1f, 0.0f, 1.0f});
  auto clip = expect_clip(path);
  EXPECT_EQ(clip.sample_rate, 22050u);
  EXPECT_EQ(clip.samples, (std::vector<float>{0.375f, (-0.5f + 0.1f) / 2.0f, 0.5f}));
  EXPECT_EQ(clip.name, "stereo.wav");
}

TEST_F(CustomSoundFile, WavEndingInsideAFrameKeepsItsLastSamples) {
  // Three 16-bit samples in a stereo file: s0, s1 form a frame, s2 is alone.
  const auto path = dir_ / "odd.wav";
  // The raw writer is used because write_sound writes only whole frames. 16384 and 8192 are 0.5
  // and 0.25 of 32768, and the lone -16384 (-0.5) is still divided by 2, giving -0.25.
  write_pcm16_wav(path, 44100, 2, {16384, 8192, -16384});
  auto clip = expect_clip(path);
  EXPECT_EQ(clip.samples, (std::vector<float>{(0.5f + 0.25f) / 2.0f, -0.5f / 2.0f}));
}

TEST_F(CustomSoundFile, SixChannelsAreAveraged) {
  const auto path = dir_ / "six.wav";
  std::vector<float> frames = {0.1f,  0.2f, 0.3f, 0.4f, 0.5f, 0.6f,
                               -0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  write_sound(path, kFloatWav, 48000, 6, frames);
  auto clip = expect_clip(path);
  EXPECT_EQ(clip.samples, mix_to_mono(frames, 6));
  ASSERT_EQ(clip.samples.size(), 2u);
  // The first frame sums to 2.1, and 2.1/6 = 0.35; the second frame holds only -0.6, and -0.6/6 =
  // -0.1.
  EXPECT_NEAR(clip.samples[0], 0.35f, 1e-6f);
  EXPECT_NEAR(clip.samples[1], -0.1f, 1e-6f);
}

TEST_F(CustomSoundFile, RateIsKeptAndNothingIsTrimmedOrNormalised) {
  const auto path = dir_ / "quiet48k.wav";
  // 4800 samples at 48 kHz is 0.1 s. Normalising would raise the single 0.01 sample and trimming
  // would drop the zeros around it, so exact equality shows that neither happens.
  std::vector<float> samples(4800, 0.0f);  // silence at both ends is kept
  samples[2400] = 0.01f;
  write_sound(path, kFloatWav, 48000, 1, samples);
  auto clip = expect_clip(path);
  EXPECT_EQ(clip.sample_rate, 48000u);
  EXPECT_EQ(clip.samples, samples);
}

TEST_F(CustomSoundFile, PcmWavIsScaledToUnitRange) {
  const auto path = dir_ / "pcm.wav";
  // Dividing by 32768 makes 16384 exactly 0.5 and -32768 exactly -1, while 32767 lands just under
  // 1, hence the tolerance on the last sample.
  write_pcm16_wav(path, 8000, 1, {0, 16384, -32768, 32767});
  auto clip = expect_clip(path);
  EXPECT_EQ(clip.sample_rate, 8000u);
  ASSERT_EQ(clip.samples.size(), 4u);
  EXPECT_EQ(clip.samples[1], 0.5f);
  EXPECT_EQ(clip.samples[2], -1.0f);
  EXPECT_NEAR(clip.samples[3], 1.0f, 1e-4f);
}

TEST_F(CustomSoundFile, Mp3DecodesAtItsOwnRateAndPitch) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t channels;
  };
  // One mono case and one stereo case; the stereo case copies each sample into both channels, so
  // the mix still equals the mono tone.
  for (const auto c : {Case{44100, 1}, Case{48000, 2}}) {
    SCOPED_TRACE(c.rate);
    const auto path = dir_ / ("tone" + std::to_string(c.rate) + ".mp3");
    auto mono = vx::testing::sine_wave(1000.0, 0.5, c.rate, 0.5f);
    std::vector<float> interleaved;
    for (float s : mono) interleaved.insert(interleaved.end(), c.channels, s);
    write_sound(path, kMp3, c.rate, c.channels, interleaved);

    auto clip = expect_clip(path);
    EXPECT_EQ(clip.sample_rate, c.rate);
    EXPECT_EQ(clip.name, path.filename().string());
    // The encoder pads both ends a little; the tone itself is all there.
    EXPECT_NEAR(static_cast<double>(clip.samples.size()), static_cast<double>(mono.size()),
                0.1 * static_cast<double>(c.rate));
    // The threshold is half the tone's 0.5 amplitude, so the quiet padding is left out before
    // frequency and peak are measured.
    auto span = vx::testing::loud_span(clip.samples, 0.25f);
    ASSERT_TRUE(span.has_value());
    std::span<const float> tone(clip.samples.data() + span->first, span->length());
    EXPECT_NEAR(vx::testing::zero_crossing_frequency(tone, c.rate), 1000.0, 5.0);
    EXPECT_NEAR(vx::testing::peak(tone), 0.5f, 0.05f);
  }
}

// Each file's extension names the other format, and both still decode by their content.
TEST_F(CustomSoundFile, ContentDecidesNotTheExtension) {
  const auto path = dir_ / "really-an-mp3.wav";
  write_sound(path, kMp3, 44100, 1, vx::testing::sine_wave(440.0, 0.3, 44100, 0.5f));
  EXPECT_EQ(expect_clip(path).sample_rate, 44100u);
  const auto wav = dir_ / "really-a-wav.mp3";
  write_sound(wav, kFloatWav, 16000, 1, {0.25f});
  EXPECT_EQ(expect_clip(wav).samples, std::vector<float>{0.25f});
}

struct RefusedCase {
  const char* name;
  // It writes the file, or nothing for the missing case, into the given folder.
  std::function<std::string(const TempFolder&)> make;  // returns the path
  std::string expected_start;
  // An empty string matches any message, so those cases check only the start.
  std::string expected_part;  // also in the message
};

class RefusedFile : public CustomSoundFile, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFile, AnswersTheMessageForTheUser) {
  const auto& c = GetParam();
  const auto path = c.make(dir_);
  const auto message = expect_error(path);
  EXPECT_THAT(message, StartsWith(c.expected_start));
  EXPECT_THAT(message, HasSubstr(c.expected_part));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFile,
    ::testing::Values(RefusedCase{"text_named_wav",
                                  [](const TempFolder& d) {
                                    // Text content under a .wav name must be refused by its
                                    // content.
                                    testing::write_text(d / "beep.wav",
                                                        "this is not a sound at all\n");
                                    return (d / "beep.wav").string();
                                  },
                                  std::string(kUnreadable), "not recognised"},
                      RefusedCase{"wav_without_samples",
                                  [](const TempFolder& d) {
                                    // A valid header with zero frames gives the no-audio message
                                    // rather than the unreadable one.
                                    write_sound(d / "empty.wav", kFloatWav, 44100, 1, {});
                                    return (d / "empty.wav").string();
                                  },
                                  "That file contains no audio.", ""},
                      RefusedCase{"missing_file",
                                  [](const TempFolder& d) { return (d / "missing.wav").string(); },
                                  "Could not open ", "missing.wav"},
                      RefusedCase{"flac_is_neither",
                                  [](const TempFolder& d) {
                                    // The file is written by libsndfile itself, so it is well
                                    // formed; it is refused for its format, and the message must
                                    // name it.
                                    write_sound(d / "tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                                                44100, 1,
                                                vx::testing::sine_wave(440.0, 0.1, 44100, 0.5f));
                                    return (d / "tone.flac").string();
                                  },
                                  std::string(kUnreadable), "FLAC"},
                      RefusedCase{"wav_with_rate_zero",
                                  [](const TempFolder& d) {
                                    // The raw writer puts header fields in unchecked, so a rate of
                                    // zero reaches the decoder.
                                    write_pcm16_wav(d / "rate0.wav", 0, 1, {100, 200});
                                    return (d / "rate0.wav").string();
                                  },
                                  std::string(kUnreadable), ""},
                      RefusedCase{"wav_with_no_channels",
                                  [](const TempFolder& d) {
                                    // With zero channels, the byte rate and block align in the
                                    // header become zero too.
                                    write_pcm16_wav(d / "ch0.wav", 44100, 0, {100, 200});
                                    return (d / "ch0.wav").string();
                                  },
                                  std::string(kUnreadable), ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CustomSoundPath, MissingAndEmptyPathsNameThePathAsPassed) {
  // The message carries the path exactly as passed, so an empty path leaves just the prefix.
  EXPECT_EQ(expect_error("/no/such/folder/ding.wav"), "Could not open /no/such/folder/ding.wav");
  EXPECT_EQ(expect_error(""), "Could not open ");
}

TEST(CustomSoundPath, NulInThePathOpensNothing) {
  TempFolder d;
  write_sound(d / "ding.wav", kFloatWav, 44100, 1, {0.5f, -0.5f});
  // Cut at the NUL, this would be a readable sound.
  const std::string path = (d / "ding.wav").string() + std::string(1, '\0') + "x";
  EXPECT_EQ(expect_error(path), "Could not open " + path);
}

// Anything but a regular file is refused before it is read, at once: a FIFO
// would block the beep thread (and the command waiting on it) until a writer
// came, a device would be read without end.
TEST(CustomSoundPath, OnlyARegularFileIsOpened) {
  TempFolder d;
  ASSERT_EQ(::mkfifo((d / "fifo.wav").c_str(), 0600), 0);
  // The name looks like a WAV file but resolves to a device, so the regular-file check must follow
  // the link.
  std::filesystem::create_symlink("/dev/zero", d / "zero.wav");
  std::filesystem::create_directory(d / "folder.wav");
  for (const std::string& path : {(d / "folder.wav").string(), (d / "fifo.wav").string(),
                                  std::string("/dev/zero"), (d / "zero.wav").string()}) {
    auto message =
        vx::testing::within(std::chrono::seconds(3), [path] { return expect_error(path); });
    ASSERT_TRUE(message.has_value()) << path << " kept the load waiting";
    EXPECT_EQ(*message, "Could not open " + path);
  }
}

struct NameCase {
  std::string path;
  std::string name;
};

class DisplayName : public ::testing::TestWithParam<NameCase> {};

// Paths without a final file name, such as "/" and "a/..", are shown whole, and an empty path
// stays empty.
TEST_P(DisplayName, IsTheLastComponentOrTheWholePath) {
  EXPECT_EQ(display_name(GetParam().path), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayName,
    ::testing::Values(NameCase{"/Users/a/Sounds/ding.mp3", "ding.mp3"},
                      NameCase{"ding.wav", "ding.wav"},
                      NameCase{"/home/u/My Sounds/Ähm.wav", "Ähm.wav"}, NameCase{"/", "/"},
                      NameCase{"a/..", "a/.."}, NameCase{"", ""},
                      // Invalid UTF-8 becomes U+FFFD.
                      NameCase{"/tmp/b\xffx.wav", "b\xEF\xBF\xBDx.wav"},
                      NameCase{"/tmp/\xC3", "\xEF\xBF\xBD"},
                      // One per ill-formed byte: a surrogate, an overlong form.
                      NameCase{"/tmp/\xED\xA0\x80.wav", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.wav"},
                      NameCase{"/tmp/\xC0\xAF.wav", "\xEF\xBF\xBD\xEF\xBF\xBD.wav"},
                      // A sequence cut short is one replacement.
                      NameCase{"/tmp/\xE2\x82x.wav", "\xEF\xBF\xBDx.wav"}));

}  // namespace
}  // namespace vx::beep
