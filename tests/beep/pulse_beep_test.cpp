// The beep thread on a real sound server of its own (PulseAudio or PipeWire):
// what it plays is recorded from the null sinks' monitors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <mutex>
#include <thread>

#include "beep/beep.h"
#include "beep/pulse_output.h"
#include "collected_lines.h"
#include "sound_files.h"
#include "support/audio_analysis.h"
#include "support/ci.h"
#include "support/pulse_server.h"

namespace vx::beep {
namespace {

using namespace std::chrono_literals;
using settings::Sound;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vx::testing::monitor_of;
using vx::testing::SourceRecorder;

constexpr std::uint32_t kRecordRate = 48000;

// The PulseAudio system with a log of the outputs it opened.
class WatchedAudio final : public AudioSystem {
 public:
  explicit WatchedAudio(std::shared_ptr<std::vector<std::string>> opened)
      : inner_(make_pulse_audio_system()), opened_(std::move(opened)) {}
  std::unique_ptr<AudioOutput> open_output() override {
    auto out = inner_->open_output();
    std::lock_guard lock(mutex_);
    opened_->push_back(out ? out->device() : "(none)");
    return out;
  }
  std::optional<std::string> default_output_device_name() override {
    return inner_->default_output_device_name();
  }
  static std::mutex mutex_;

 private:
  std::unique_ptr<AudioSystem> inner_;
  std::shared_ptr<std::vector<std::string>> opened_;
};
std::mutex WatchedAudio::mutex_;

// The part of a recording that holds the sound.
std::span<const float> heard(const vx::testing::Recording& rec, float threshold = 0.05f) {
  auto span = vx::testing::loud_span(rec.samples, threshold);
  if (!span) return {};
  return std::span<const float>(rec.samples).subspan(span->first, span->length());
}

double seconds(std::span<const float> s) {
  return static_cast<double>(s.size()) / kRecordRate;
}

class PulseBeep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.started()) VX_UNAVAILABLE("no PulseAudio server: " + server_.skip_reason());
    server_.add_null_sink("speakers", "Speakers");
  }
  void TearDown() override { handle_.stop_and_join(); }

  void start(Diagnostics diagnostics) {
    auto started =
        start_beep_thread(std::make_unique<WatchedAudio>(opened_), std::move(diagnostics));
    ASSERT_TRUE(std::holds_alternative<BeepHandle>(started))
        << std::get<BeepError>(started).message;
    handle_ = std::get<BeepHandle>(std::move(started));
  }
  void start() { start(lines_.sink()); }

  void play(Sound sound, float volume, float length = 1.0f) {
    ASSERT_TRUE(handle_.requests()->send(PlaySound{sound, volume, length}));
  }

  // Waits until the thread has served every earlier request.
  void barrier() {
    static_cast<void>(load_custom_sound(handle_.requests(), "/nonexistent/barrier.wav"));
  }

  // Records `sink`'s monitor while `action` runs and for `span` after it.
  vx::testing::Recording record(const std::string& sink, std::chrono::milliseconds span,
                                const std::function<void()>& action) {
    SourceRecorder recorder(server_, monitor_of(sink), kRecordRate);
    recorder.start();
    action();
    const auto samples = static_cast<std::size_t>(kRecordRate * span.count() / 1000);
    EXPECT_TRUE(recorder.wait_for(samples, 20s));
    return recorder.stop();
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(WatchedAudio::mutex_);
    return *opened_;
  }

  vx::testing::PulseServer server_;  // first in, last out
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
  testing::CollectedLines lines_;
  BeepHandle handle_;
};

TEST_F(PulseBeep, CensorPlaysAOneKilohertzToneOnTheDefaultSink) {
  start();
  auto rec = record("speakers", 1500ms, [&] { play(Sound::Censor, 0.5f); });
  auto tone = heard(rec);
  ASSERT_FALSE(tone.empty()) << "nothing reached the sink";
  EXPECT_NEAR(seconds(tone), 0.55, 0.03);
  EXPECT_NEAR(vx::testing::steady_frequency(tone, kRecordRate), 1000.0, 3.0);
  EXPECT_NEAR(vx::testing::peak(tone), 0.5f, 0.05f);
  EXPECT_THAT(lines_.get(), IsEmpty());
}

TEST_F(PulseBeep, TwoQuickPlaysOverlap) {
  start();
  auto rec = record("speakers", 1500ms, [&] {
    play(Sound::Censor, 0.4f);      // 1000 Hz for 0.55 s
    play(Sound::DoubleBeep, 0.4f);  // 1320 Hz, first chirp 91 ms
  });
  auto both = heard(rec);
  ASSERT_FALSE(both.empty());
  // Played one after the other they would last 0.81 s.
  EXPECT_LT(seconds(both), 0.75);
  // Somewhere both tones sound at once.
  const std::size_t window = kRecordRate * 3 / 100;
  bool together = false;
  for (std::size_t at = 0; at + window <= both.size() && !together; at += window / 3) {
    auto part = both.subspan(at, window);
    together = vx::testing::tone_amplitude(part, kRecordRate, 1000.0) > 0.25 &&
               vx::testing::tone_amplitude(part, kRecordRate, 1320.0) > 0.25;
  }
  EXPECT_TRUE(together);
}

TEST_F(PulseBeep, FollowsTheNewDefaultSink) {
  server_.add_null_sink("headphones", "Headphones");
  start();
  ASSERT_THAT(opened(), ElementsAre("speakers"));
  server_.set_default_sink("headphones");

  SourceRecorder old_sink(server_, monitor_of("speakers"), kRecordRate);
  old_sink.start();
  auto rec = record("headphones", 1200ms, [&] { play(Sound::Censor, 0.5f); });
  EXPECT_NEAR(seconds(heard(rec)), 0.55, 0.03);
  EXPECT_TRUE(heard(old_sink.stop()).empty());

  // The new name was recorded: the next beep plays without opening again.
  rec = record("headphones", 1200ms, [&] { play(Sound::Tick, 0.5f); });
  EXPECT_FALSE(heard(rec).empty());
  EXPECT_THAT(opened(), ElementsAre("speakers", "headphones"));
  EXPECT_THAT(lines_.get(), IsEmpty());
}

TEST_F(PulseBeep, LosingEverySinkIsReportedAndTheThreadServesOn) {
  start(print_beep_line);  // the real diagnostics, to standard error
  server_.unload("module-null-sink");

  ::testing::internal::CaptureStderr();
  play(Sound::Censor, 1.0f);
  barrier();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[beep] The audio output device went away and no other one answered\n");

  // A sink comes back: the next beep opens it and plays.
  server_.add_null_sink("usb", "USB Speakers");
  auto rec = record("usb", 1200ms, [&] { play(Sound::Censor, 0.5f); });
  EXPECT_NEAR(seconds(heard(rec)), 0.55, 0.03);
  EXPECT_EQ(opened().back(), "usb");
}

TEST_F(PulseBeep, NoSinkAtAllFailsTheStart) {
  server_.unload("speakers");
  auto started = start_beep_thread(make_pulse_audio_system(), lines_.sink());
  ASSERT_TRUE(std::holds_alternative<BeepError>(started));
  EXPECT_EQ(std::get<BeepError>(started).message, "No audio output device available for the beep");
}

TEST_F(PulseBeep, CustomClipKeepsItsPitchAndLengthOnASinkOfAnotherRate) {
  testing::TempFolder dir;
  const auto path = dir / "tone32k.wav";
  // The null sink runs at 44.1 kHz on PulseAudio and 48 kHz on PipeWire; the
  // clip is 600 Hz for 0.4 s at 32 kHz, another rate than either.
  testing::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32000, 1,
                       vx::testing::sine_wave(600.0, 0.4, 32000, 0.8f));
  start();
  ASSERT_EQ(std::get<std::string>(load_custom_sound(handle_.requests(), path.string())),
            "tone32k.wav");
  auto rec = record("speakers", 1200ms, [&] { play(Sound::Custom, 0.5f); });
  auto tone = heard(rec);
  EXPECT_NEAR(seconds(tone), 0.4, 0.02);
  EXPECT_NEAR(vx::testing::steady_frequency(tone, kRecordRate), 600.0, 3.0);
  EXPECT_NEAR(vx::testing::peak(tone), 0.4f, 0.05f);
}

TEST_F(PulseBeep, LongSoundPlaysToItsEnd) {
  // The air horn at factor 3 lasts 2.1 s, far more than the stream buffers.
  start();
  auto rec = record("speakers", 2800ms, [&] { play(Sound::AirHorn, 1.0f, 3.0f); });
  auto horn = heard(rec);
  EXPECT_NEAR(seconds(horn), 2.1, 0.03);
  // No gap: a sound whose feeding stalled would fall silent for a while. A
  // busy server may still drop a period or two of its own (tens of ms played
  // as silence), which is not the sound's doing.
  EXPECT_EQ(vx::testing::count_bursts(horn, kRecordRate, 0.05f, 10), 1u);
}

}  // namespace
}  // namespace vx::beep
