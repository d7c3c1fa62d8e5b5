// The beep thread's own rules, against the in-memory audio system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <mutex>
#include <thread>

#include "beep/beep.h"
#include "beep/commands.h"
#include "beep/fake_output.h"
#include "collected_lines.h"
#include "sound_files.h"

namespace vx::beep {
namespace {

using namespace std::chrono_literals;
using settings::Sound;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fake audio system with Speakers and Headphones, where Speakers is the default, together with a
// collector for user-facing lines and a temporary folder. start() launches the beep thread against
// them, and TearDown stops and joins it so no thread outlives a test.
class BeepThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before start(), so the thread sees these devices when it opens its first output.
    fake_->set_devices({"Speakers", "Headphones"});
    fake_->set_default("Speakers");
  }
  // Also runs for tests that never call start(), and then acts on the default-constructed handle.
  void TearDown() override { handle_.stop_and_join(); }

  // A failed ASSERT here returns only from this helper; the calling test carries on.
  void start() {
    auto started = start_beep_thread(fake_->system(), lines_.sink());
    ASSERT_TRUE(std::holds_alternative<BeepHandle>(started))
        << std::get<BeepError>(started).message;
    handle_ = std::get<BeepHandle>(std::move(started));
  }

  // A length of 1.0 is the factor whose output matches builtin_samples(..., 1.0f) in the first
  // test.
  void play(Sound sound, float volume, float length = 1.0f) {
    // send fails once the thread's receiver is gone, which fails the test at this point.
    ASSERT_TRUE(handle_.requests()->send(PlaySound{sound, volume, length}));
  }

  // Requests are served in order and a load is answered: once this returns,
  // every earlier request has been handled.
  void barrier() {
    // Requests are served in order, so the reply to this load comes only after every request
    // queued before it. A path that cannot exist makes the load fail and, as
    // FailedLoadKeepsTheEarlierClip shows, leaves the current clip in place.
    auto answer = load_custom_sound(handle_.requests(), "/nonexistent/barrier.wav");
    ASSERT_TRUE(std::holds_alternative<BeepError>(answer));
  }

  std::variant<std::string, BeepError> load(const std::filesystem::path& path) {
    return load_custom_sound(handle_.requests(), path.string());
  }

  // Shared between the test and the thread, so the test can change devices while the thread runs
  // and read back what it played.
  std::shared_ptr<FakeAudio> fake_ = FakeAudio::create();
  testing::CollectedLines lines_;
  testing::TempFolder dir_;
  BeepHandle handle_;
};

TEST_F(BeepThread, PlaysABuiltinSoundOnTheDefaultDevice) {
  start();
  play(Sound::Censor, 0.5f);
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
  const auto sounds = fake_->sounds();
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].device, "Speakers");
  // Built-in sounds play at 44100 Hz; a custom clip keeps the rate of its own file.
  EXPECT_EQ(sounds[0].rate, 44100u);
  EXPECT_EQ(sounds[0].volume, 0.5f);
  EXPECT_TRUE(sounds[0].detached);
  SoundCache cache;
  // A fresh cache gives the reference samples, so what played must match builtin_samples at length
  // 1.0.
  EXPECT_EQ(sounds[0].samples, builtin_samples(cache, Sound::Censor, 1.0f));
  // No collected lines means the thread produced no user-facing message.
  EXPECT_THAT(lines_.get(), IsEmpty());
}

TEST_F(BeepThread, StartFailsWithoutAnyOutputDevice) {
  fake_->set_devices({});
  fake_->set_default(std::nullopt);
  auto started = start_beep_thread(fake_->system(), lines_.sink());
  ASSERT_TRUE(std::holds_alternative<BeepError>(started));
  // With no device at all, start returns an error instead of a running handle.
  EXPECT_EQ(std::get<BeepError>(started).message, "No audio output device available for the beep");
}

TEST_F(BeepThread, DefaultThatWillNotOpenFallsBackToTheNextDevice) {
  // Gone is not in the device list, so opening the default fails and the thread uses Speakers
  // instead. opened() records only the successful open.
  fake_->set_default("Gone");
  start();
  play(Sound::Tick, 1.0f);
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
  EXPECT_EQ(fake_->sounds()[0].device, "Speakers");
  EXPECT_THAT(fake_->opened(), ElementsAre("Speakers"));
}

struct ClampCase {
  const char* name;
  float volume;
  float length;
  float played_volume;
  // The expected counts are 24255 at length 1, three times that for a length of 5, and a quarter
  // for 0.1 (6063.75, cut to 6063). This fits a length range of 0.25 to 3. A NaN length plays as
  // 1.
  std::size_t played_samples;  // of the censor sound; 0 when nothing plays
};

class PlayClamps : public BeepThread, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(PlayClamps, VolumeAndLengthAreBroughtIntoRange) {
  const auto& c = GetParam();
  start();
  // Counting the default-name reads made after start lets a muted request show that it never
  // checked the device at all.
  const int reads_after_start = fake_->name_reads();
  play(Sound::Censor, c.volume, c.length);
  // Needed because the muted cases have no sound to wait for.
  barrier();
  const auto sounds = fake_->sounds();
  if (c.played_samples == 0) {
    // Nothing at all: not even the device check.
    EXPECT_THAT(sounds, IsEmpty());
    EXPECT_EQ(fake_->name_reads(), reads_after_start);
    EXPECT_EQ(fake_->sinks_created(), 0);
  } else {
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].volume, c.played_volume);
    EXPECT_EQ(sounds[0].samples.size(), c.played_samples);
  }
  EXPECT_THAT(lines_.get(), IsEmpty());
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Table, PlayClamps,
                         ::testing::Values(ClampCase{"volume_zero", 0.0f, 1.0f, 0.0f, 0},
                                           ClampCase{"volume_negative", -0.3f, 1.0f, 0.0f, 0},
                                           ClampCase{"volume_nan", std::nanf(""), 1.0f, 0.0f, 0},
                                           ClampCase{"volume_above_one", 1.7f, 1.0f, 1.0f, 24255},
                                           ClampCase{"length_five", 0.8f, 5.0f, 0.8f, 72765},
                                           ClampCase{"length_tenth", 0.8f, 0.1f, 0.8f, 6063},
                                           ClampCase{"length_nan", 0.8f, std::nanf(""), 0.8f,
                                                     24255}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BeepThread, FollowsAChangeOfTheDefaultDevice) {
  start();
  play(Sound::Tick, 1.0f);
  // Makes sure the first play was served on Speakers before the default changes.
  barrier();
  fake_->set_default("Headphones");
  play(Sound::Tick, 1.0f);
  play(Sound::Tick, 1.0f);  // the new name is recorded: no second reopen
  ASSERT_TRUE(fake_->wait_for_sounds(3, 5s));
  const auto sounds = fake_->sounds();
  EXPECT_EQ(sounds[0].device, "Speakers");
  EXPECT_EQ(sounds[1].device, "Headphones");
  EXPECT_EQ(sounds[2].device, "Headphones");
  // Two opens in all: one at start, and one when the new default was first seen.
  EXPECT_THAT(fake_->opened(), ElementsAre("Speakers", "Headphones"));
}

struct NameCase {
  const char* name;
  // at_start is the default's name when the thread starts; at_play is its name when the sound is
  // requested.
  std::optional<std::string> at_start;
  std::optional<std::string> at_play;
  bool reopens;
};

class DefaultNameCompare : public BeepThread, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DefaultNameCompare, ReopensOnlyWhenTheNamesDiffer) {
  const auto& c = GetParam();
  fake_->set_default(c.at_start);
  start();
  fake_->set_default(c.at_play);
  play(Sound::Tick, 1.0f);
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
  // The open at start counts as one, and a reopen adds a second. Two unknown names count as equal
  // and keep the device, while gaining or losing a name reopens.
  EXPECT_EQ(fake_->opened().size(), c.reopens ? 2u : 1u);
  EXPECT_THAT(lines_.get(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultNameCompare,
                         ::testing::Values(NameCase{"same", "Speakers", "Speakers", false},
                                           NameCase{"changed", "Speakers", "Headphones", true},
                                           NameCase{"both_unknown", std::nullopt, std::nullopt,
                                                    false},
                                           NameCase{"lost", "Speakers", std::nullopt, true},
                                           NameCase{"found", std::nullopt, "Speakers", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BeepThread, FailedReopenDropsTheSoundAndTriesAgainNextTime) {
  start();
  // Every device goes away.
  fake_->set_devices({});
  fake_->set_default(std::nullopt);
  play(Sound::Censor, 1.0f);
  play(Sound::Censor, 1.0f);
  barrier();
  EXPECT_THAT(fake_->sounds(), IsEmpty());
  // Each play tries to reopen and reports on its own, so two plays give two lines.
  EXPECT_THAT(lines_.get(),
              ElementsAre("The audio output device went away and no other one answered",
                          "The audio output device went away and no other one answered"));
  // A device comes back: the next play opens it.
  fake_->set_devices({"USB Speakers"});
  fake_->set_default("USB Speakers");
  play(Sound::Censor, 1.0f);
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
  EXPECT_EQ(fake_->sounds()[0].device, "USB Speakers");
  // Failed reopen attempts are not recorded: opened() lists only Speakers and USB Speakers.
  EXPECT_THAT(fake_->opened(), ElementsAre("Speakers", "USB Speakers"));
}

TEST_F(BeepThread, SinkFailureReopensOnceThenGivesUp) {
  start();
  // A sink failure leads to one reopen and one retry. With a single failure queued, the sound
  // plays after the second open.
  fake_->fail_next_sinks(1);  // the retry after the reopen succeeds
  play(Sound::Tick, 1.0f);
  barrier();
  EXPECT_EQ(fake_->sounds().size(), 1u);
  EXPECT_EQ(fake_->opened().size(), 2u);
  EXPECT_THAT(lines_.get(), IsEmpty());

  // Both the first sink and the retry fail. The sound is dropped after the third open, and one
  // line is reported.
  fake_->fail_next_sinks(2);  // the retry fails too
  play(Sound::Tick, 1.0f);
  barrier();
  EXPECT_EQ(fake_->sounds().size(), 1u);
  EXPECT_EQ(fake_->opened().size(), 3u);
  EXPECT_THAT(lines_.get(), ElementsAre("Could not open an audio sink"));
}

TEST_F(BeepThread, SinkFailureWithNoDeviceLeftReportsTheLostOutput) {
  // The names cannot be read, so only the failing sink shows the loss.
  fake_->set_default(std::nullopt);
  start();
  // Emptying the devices after start changes no readable name, so the loss shows only when the
  // sink fails and the reopen finds nothing.
  fake_->set_devices({});
  play(Sound::Tick, 1.0f);
  barrier();
  EXPECT_THAT(fake_->sounds(), IsEmpty());
  EXPECT_THAT(lines_.get(),
              ElementsAre("The audio output device went away and no other one answered"));
}

TEST_F(BeepThread, CustomSoundPlaysWholeAtItsOwnRate) {
  start();
  play(Sound::Custom, 1.0f);
  barrier();
  // A custom play before any clip is loaded plays nothing and reports a line.
  EXPECT_THAT(fake_->sounds(), IsEmpty());
  EXPECT_THAT(lines_.get(), ElementsAre("No custom sound has been chosen yet."));

  const auto path = dir_ / "ding.wav";
  const std::vector<float> clip = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  testing::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, clip);
  // The load answers with the file's name only, not its folder.
  EXPECT_EQ(std::get<std::string>(load(path)), "ding.wav");
  play(Sound::Custom, 0.7f, 3.0f);  // the length factor does not apply
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
  const auto sound = fake_->sounds()[0];
  // The clip plays at its file's own rate of 48000 Hz and with its exact samples.
  EXPECT_EQ(sound.rate, 48000u);
  EXPECT_EQ(sound.samples, clip);
  EXPECT_EQ(sound.volume, 0.7f);
}

TEST_F(BeepThread, FailedLoadKeepsTheEarlierClip) {
  start();
  const auto good = dir_ / "good.wav";
  testing::write_sound(good, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 22050, 1, {0.25f, -0.25f});
  ASSERT_EQ(std::get<std::string>(load(good)), "good.wav");

  const auto bad = dir_ / "bad.wav";
  testing::write_text(bad, "not audio");
  auto failed = load(bad);
  ASSERT_TRUE(std::holds_alternative<BeepError>(failed));
  // The failed load answers with an error, and the earlier clip and its 22050 Hz rate stay in use.
  EXPECT_THAT(std::get<BeepError>(failed).message,
              ::testing::StartsWith("That file isn't a sound Vexmoor can read: "));

  play(Sound::Custom, 1.0f);
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
  EXPECT_EQ(fake_->sounds()[0].samples, (std::vector<float>{0.25f, -0.25f}));
  EXPECT_EQ(fake_->sounds()[0].rate, 22050u);
}

TEST_F(BeepThread, QuickPlaysEachGetASinkOfTheirOwn) {
  start();
  play(Sound::Censor, 1.0f);
  play(Sound::Bell, 1.0f);
  ASSERT_TRUE(fake_->wait_for_sounds(2, 5s));
  // Two plays in quick succession use two separate sinks.
  EXPECT_EQ(fake_->sinks_created(), 2);
  EXPECT_EQ(fake_->sounds()[1].samples.size(), 57329u);
}

TEST_F(BeepThread, EndsWhenEverySenderIsGone) {
  start();
  // A copy of the handle's sender. Dropping it on a second thread must not keep the beep thread
  // alive.
  auto extra = *handle_.requests();
  std::thread([sender = std::move(extra)]() mutable { sender.reset(); }).join();
  handle_.stop_and_join();  // returns only once the thread has ended
  // After stop_and_join no sender is left, and the handle reports that the thread is no longer
  // running.
  EXPECT_FALSE(handle_.running());
}

TEST(LoadCustomSound, AnswersWhenNoThreadCanServeTheLoad) {
  // No thread at all.
  EXPECT_EQ(std::get<BeepError>(load_custom_sound(std::nullopt, "/a.wav")).message,
            "The audio thread is not running");

  // A thread that has ended: its receiver is gone.
  {
    auto [tx, rx] = channel::make_channel<BeepRequest>();
    // Without a receiver, sending the load fails, and the answer is the same message as with no
    // handle at all.
    rx.reset();
    EXPECT_EQ(std::get<BeepError>(load_custom_sound(tx, "/a.wav")).message,
              "The audio thread is not running");
  }

  // A thread that ends while the load waits, without answering.
  {
    auto [tx, rx] = channel::make_channel<BeepRequest>();
    // Takes the request and destroys it without answering, so the waiting load has to give up with
    // its own message.
    std::thread thread([rx = std::move(rx)]() mutable {
      auto request = rx.recv();  // taken, never answered
      request.reset();
    });
    auto answer = load_custom_sound(tx, "/a.wav");
    // Joined after the load returns, because the load returns only once the thread has destroyed
    // the request.
    thread.join();
    EXPECT_EQ(std::get<BeepError>(answer).message,
              "The audio thread stopped while reading that file");
  }
}

TEST_F(BeepThread, TestSoundUsesTheArgumentAndAVolumeFloor) {
  start();
  struct Case {
    float volume;
    float sent;
  };
  settings::Settings current;
  current.sound = Sound::Censor;
  current.beepLength = 0.5f;
  // The argument Bell overrides current.sound, and beepLength 0.5 sets the length. Volumes below
  // 0.15, including 0, are raised to 0.15, while 0.6 is sent as it is.
  for (const auto c : {Case{0.0f, 0.15f}, Case{0.1f, 0.15f}, Case{0.6f, 0.6f}}) {
    current.volume = c.volume;
    test_sound(handle_, current, Sound::Bell);
  }
  barrier();
  const auto sounds = fake_->sounds();
  ASSERT_EQ(sounds.size(), 3u);
  EXPECT_EQ(sounds[0].volume, 0.15f);
  EXPECT_EQ(sounds[1].volume, 0.15f);
  EXPECT_EQ(sounds[2].volume, 0.6f);
  SoundCache cache;
  for (const auto& s : sounds) EXPECT_EQ(s.samples, builtin_samples(cache, Sound::Bell, 0.5f));

  // "custom" with no clip plays nothing; no handle at all is no failure.
  test_sound(handle_, current, Sound::Custom);
  // A default-constructed handle is ignored without any message.
  test_sound(BeepHandle{}, current, Sound::Censor);
  barrier();
  EXPECT_EQ(fake_->sounds().size(), 3u);
  EXPECT_THAT(lines_.get(), ElementsAre("No custom sound has been chosen yet."));
}

// The settings in force behind their lock, as the application holds them.
struct SharedSettings {
  // Every change goes through this lock, as it would for settings shared with other threads.
  std::mutex mutex;
  settings::Settings value;
  // Counts calls to the updater, so a test can show that the settings were never touched.
  int updates = 0;

  SettingsUpdate updater() {
    // Applies the change under the lock and returns the resulting settings by value.
    return [this](const std::function<void(settings::Settings&)>& change) {
      std::lock_guard lock(mutex);
      ++updates;
      change(value);
      return value;
    };
  }
};

TEST_F(BeepThread, SetCustomSoundLoadsSavesAndAnswersTheName) {
  start();
  const auto path = (dir_ / "My Ding.wav").string();
  // Two samples in a stereo file make one frame, and that frame plays as one sample.
  testing::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, {0.5f, 0.5f});
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  SharedSettings shared;
  shared.value.sound = Sound::Bell;
  shared.value.volume = 0.3f;

  auto answer = set_custom_sound(handle_, path, shared.updater(), data);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << std::get<BeepError>(answer).message;
  EXPECT_EQ(std::get<std::string>(answer), "My Ding.wav");
  EXPECT_EQ(shared.value.sound, Sound::Custom);
  EXPECT_EQ(shared.value.customSound, std::filesystem::path(path));
  // Only sound and customSound change; the volume stays at 0.3.
  EXPECT_EQ(shared.value.volume, 0.3f);  // nothing else changes
  // The file written to the data folder holds the same settings as memory.
  EXPECT_EQ(settings::load_settings_file(data), shared.value);

  play(Sound::Custom, 1.0f);
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
  EXPECT_EQ(fake_->sounds()[0].samples.size(), 1u);
}

TEST_F(BeepThread, SetCustomSoundWithAnUnreadableFileChangesNothing) {
  start();
  const auto good = (dir_ / "good.wav").string();
  testing::write_sound(good, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, {0.5f});
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  SharedSettings shared;
  ASSERT_TRUE(
      std::holds_alternative<std::string>(set_custom_sound(handle_, good, shared.updater(), data)));
  const auto saved = shared.value;
  const auto file_before = settings::settings_file_text(settings::load_settings_file(data));

  const auto missing = (dir_ / "missing.mp3").string();
  auto answer = set_custom_sound(handle_, missing, shared.updater(), data);
  ASSERT_TRUE(std::holds_alternative<BeepError>(answer));
  EXPECT_EQ(std::get<BeepError>(answer).message, "Could not open " + missing);
  // The count is still 1 from the first, successful call, so an unreadable file never reaches the
  // updater.
  EXPECT_EQ(shared.updates, 1);
  EXPECT_EQ(shared.value, saved);
  // The saved file is unchanged, compared through its text form.
  EXPECT_EQ(settings::settings_file_text(settings::load_settings_file(data)), file_before);
}

TEST_F(BeepThread, SetCustomSoundAnswersTheWritersMessageButKeepsTheChange) {
  start();
  const auto path = (dir_ / "ding.wav").string();
  testing::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, {0.5f});
  // A data folder that cannot exist: its parent is a file.
  testing::write_text(dir_ / "plain-file", "x");
  // The parent of this folder is a file, so writing the settings fails.
  const auto data = dir_ / "plain-file" / "data";
  SharedSettings shared;

  auto answer = set_custom_sound(handle_, path, shared.updater(), data);
  ASSERT_TRUE(std::holds_alternative<BeepError>(answer));
  // Saving the changed settings again gives the writer's own message, and the answer must carry
  // exactly that text.
  const auto expected = settings::save_settings_file(data, shared.value);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(std::get<BeepError>(answer).message, *expected);
  // The settings in memory and the loaded clip stay changed.
  EXPECT_EQ(shared.value.sound, Sound::Custom);
  play(Sound::Custom, 1.0f);
  // The clip was loaded before the save failed, so it plays.
  ASSERT_TRUE(fake_->wait_for_sounds(1, 5s));
}

TEST(SetCustomSound, WithoutTheThreadAnswersItsMessage) {
  SharedSettings shared;
  auto answer = set_custom_sound(BeepHandle{}, "/a.wav", shared.updater(), "/tmp");
  EXPECT_EQ(std::get<BeepError>(answer).message, "The audio thread is not running");
  // Without a thread the call fails before the updater is ever called.
  EXPECT_EQ(shared.updates, 0);
}

}  // namespace
}  // namespace vx::beep
