/*
 * Checks the command dispatcher and the setup hook against a fake audio system and a temporary
 * home folder. Each test builds the app context and runs setup_app_with over that home. It then
 * sends named requests through testing::call, the way the shell would, and inspects the handled,
 * ok and text parts of the outcome. Setup is covered on a first start, on stored, damaged and
 * unwritable data, and with no audio output at all. The dispatch tests cover exact name matching,
 * the order in which arguments are read, and the errors commands give before setup.
 * input_gain_value's rounding is checked on its own.
 */
#include "app/commands.h"
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"

#include <fstream>
#include <map>
#include <vector>

#include "app/config.h"
#include "app/setup.h"
#include "app/state.h"
#include "beep/fake_output.h"
#include "settings/settings.h"

namespace vx::app {
namespace {

using testing::FakeWindow;
using testing::home_at;
using testing::Outcome;

using TempDir = vx::testing::TempFolder;

// Gives setup a factory that returns the same fake's audio system on every call. The test keeps
// the shared pointer, so it can still check the sinks and sounds the application made.
AudioFactory fake_audio(const std::shared_ptr<beep::FakeAudio>& fake) {
  return [fake] { return fake->system(); };
}

// A fake with one device, which is also the default, so setup finds an audio output. The bare fake
// in WithoutAnAudioOutputTheApplicationDoesNotRun has no device.
std::shared_ptr<beep::FakeAudio> speakers() {
  auto fake = beep::FakeAudio::create();
  fake->set_devices({"Speakers"});
  fake->set_default("Speakers");
  return fake;
}

// Members are built in declaration order: the temporary home first, then the config, then the app
// built from it. Setup is left to each test, so a test can write files into the data folder before
// calling it.
struct DispatchTest : ::testing::Test {
  TempDir home;
  std::shared_ptr<beep::FakeAudio> audio = speakers();
  shell::Config config = build_app_context({}, {});
  shell::App app{config, nullptr};
  FakeWindow window;

  // home_at points setup at this same temporary home, so this is the folder setup creates and
  // reads.
  std::filesystem::path data_folder() const {
    return home.path() / ".local/share/com.corvane.vexmoor";
  }
  // The folder is created here because tests write settings before setup has run and made it.
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(data_folder());
    std::ofstream(data_folder() / "settings.json") << text;
  }
  // std::nullopt means setup reported no error. A failed ASSERT returns from this helper only, and
  // gtest still marks the calling test failed.
  void setup() {
    ASSERT_EQ(setup_app_with(app, home_at(home.path()), fake_audio(audio)), std::nullopt);
  }

  // Runs a request as the shell does: input errors become its answer.
  Outcome call(std::string name, const std::string& args_json = "{}") {
    return testing::call(app, window, std::move(name), args_json);
  }
};

// On a fresh home, setup creates the folder but writes no file, and an unknown argument to
// get_settings is ignored. A shared gain of 100 is what input_gain_value gives for 1.0 in the
// InputGain cases.
TEST_F(DispatchTest, FirstStartCreatesTheFolderAndAnswersTheDefaults) {
  setup();
  EXPECT_TRUE(std::filesystem::is_directory(data_folder()));
  EXPECT_TRUE(std::filesystem::is_empty(data_folder())) << "no file is written at start";
  auto out = call("get_settings", R"({"unused": 1})");
  EXPECT_TRUE(out.handled);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, json::to_compact(settings::settings_to_value(settings::Settings{})));
  EXPECT_EQ(app.try_state<AppState>()->input_gain->load(), 100u);
}

// Every stored value is out of range. Volume 7 reads back as 1, a 60000 ms cooldown as 5000, and a
// gain of 2.5 as 250 in the shared gain. A custom sound with no customSound path reads back as
// censor. Nothing is saved, so the file keeps its text byte for byte.
TEST_F(DispatchTest, StoredSettingsAreClampedInMemoryButTheFileStaysAsIs) {
  const std::string text = R"({"volume": 7, "beepCooldownMs": 60000, "inputGain": 2.5,
                               "sound": "custom"})";
  write_settings(text);
  setup();
  auto got = json::parse_strict(call("get_settings").text);
  EXPECT_EQ(got["volume"], 1);
  EXPECT_EQ(got["beepCooldownMs"], 5000);
  EXPECT_EQ(got["sound"], "censor");
  EXPECT_EQ(app.try_state<AppState>()->input_gain->load(), 250u);
  std::ifstream in(data_folder() / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// The truncated object does not parse, so every setting takes its default.
TEST_F(DispatchTest, DamagedSettingsStartFromTheDefaults) {
  write_settings("{\"volume\": 0.5,");
  setup();
  EXPECT_EQ(call("get_settings").text,
            json::to_compact(settings::settings_to_value(settings::Settings{})));
}

// Different case, surrounding spaces, a dash for the underscore, an empty name, a shell name and a
// prefix of a real name all go unhandled.
TEST_F(DispatchTest, NamesMatchExactly) {
  setup();
  for (std::string name : {"Get_settings", "get_settings ", " get_settings", "get-settings", "",
                           "shell:window.minimize", "get_setting"}) {
    EXPECT_FALSE(call(name).handled) << '"' << name << '"';
  }
}

// rename_session reads id before name, so a missing id is the reported error, naming the command
// too, even though name has the wrong type as well. An unknown history range fails on range and
// creates no stats.json.
TEST_F(DispatchTest, ArgumentsAreReadInOrderAndABadOneStopsTheBody) {
  setup();
  auto missing = call("rename_session", R"({"name": 5})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("`id`"), std::string::npos) << missing.text;
  EXPECT_NE(missing.text.find("`rename_session`"), std::string::npos) << missing.text;

  auto range = call("history", R"({"range": "year"})");
  EXPECT_FALSE(range.ok);
  EXPECT_NE(range.text.find("`range`"), std::string::npos) << range.text;
  EXPECT_NE(range.text.find("year"), std::string::npos) << range.text;
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "stats.json"));

  EXPECT_TRUE(call("history", R"({"range": "all-time"})").ok);
}

// No setup runs here. Every command gets the same arguments, covering id, name and range, so
// arguments are not what fails. Only inputs and sounds answer; the rest fail with the shell's
// state-not-managed error.
TEST_F(DispatchTest, EveryCommandWithoutStateFailsWithTheShellsError) {
  for (auto name : command_names()) {
    auto out = call(std::string(name), R"({"id": "x", "name": "y", "range": "today"})");
    EXPECT_TRUE(out.handled) << name;
    if (name == "inputs" || name == "sounds") {
      // The two commands that need no application state answer before setup.
      EXPECT_TRUE(out.ok) << name << ": " << out.text;
      continue;
    }
    EXPECT_FALSE(out.ok) << name;
    EXPECT_NE(out.text.find("state not managed"), std::string::npos) << name << ": " << out.text;
  }
}

// A missing size, an unknown size and a non-string size each fail on the size argument. The status
// answer stays the same and no models folder appears.
TEST_F(DispatchTest, DownloadCommandsRefuseAnUnknownSizeBeforeAnythingStarts) {
  setup();
  const std::string idle = call("download_status").text;
  EXPECT_EQ(json::parse_strict(idle)["active"], false) << idle;
  for (std::string args : {R"({})", R"({"size": "huge"})", R"({"size": 1})"}) {
    auto out = call("start_model_download", args);
    EXPECT_FALSE(out.ok) << args;
    EXPECT_NE(out.text.find("`size`"), std::string::npos) << out.text;
  }
  EXPECT_EQ(call("download_status").text, idle);
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "models"));
}

// Without a session, stop fails. Start fails first on the missing name, then on the missing speech
// model, and leaves no session behind.
TEST_F(DispatchTest, SessionCommandsWithoutASession) {
  setup();
  EXPECT_EQ(call("session_snapshot").text, "null");
  auto stop = call("stop_session");
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.text, "No session is running.");
  auto unnamed = call("start_session");
  EXPECT_FALSE(unnamed.ok);
  EXPECT_NE(unnamed.text.find("`name`"), std::string::npos) << unnamed.text;
  // No speech model was ever downloaded into the fresh data folder.
  auto start = call("start_session", R"({"name": "Morning"})");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.text, "The speech model isn't downloaded yet \u2014 get it in Settings.");
  EXPECT_EQ(call("session_snapshot").text, "null");
}

TEST_F(DispatchTest, DataFolderAnswersThePath) {
  setup();
  EXPECT_EQ(call("data_folder").text, json::to_compact(json::Value(data_folder().string())));
}

// A plain file named .local blocks the folder's creation. Setup returns the error text and
// registers no AppState.
TEST(Setup, FailsWhenTheFolderCannotBeCreated) {
  TempDir home;
  std::ofstream(home.path() / ".local") << "x";
  auto config = build_app_context({}, {});
  shell::App app(config, nullptr);
  auto error = setup_app_with(app, home_at(home.path()), fake_audio(speakers()));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "No writable app-data folder: " +
                        (home.path() / ".local/share/com.corvane.vexmoor").string() +
                        " cannot be created: a file stands where a folder should be");
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
}

// A fake with no devices. Setup prints the beep error to stderr, returns it after a leading
// sentence, and registers no state.
TEST(Setup, WithoutAnAudioOutputTheApplicationDoesNotRun) {
  TempDir home;
  auto config = build_app_context({}, {});
  shell::App app(config, nullptr);
  auto none = beep::FakeAudio::create();
  ::testing::internal::CaptureStderr();
  auto error = setup_app_with(app, home_at(home.path()), fake_audio(none));
  auto printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            "Vexmoor needs an audio output device to beep. No audio output device available "
            "for the beep");
  EXPECT_EQ(printed, "[beep] No audio output device available for the beep\n");
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
}

// A custom sound whose file is gone is printed to stderr, but setup still succeeds. The setting is
// kept as stored, not reset.
TEST_F(DispatchTest, AMissingCustomSoundIsReportedAndSetupGoesOn) {
  auto gone = (home.path() / "gone.wav").string();
  write_settings(R"({"sound": "custom", "customSound": ")" + gone + R"("})");
  ::testing::internal::CaptureStderr();
  setup();
  auto printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("[beep] custom sound unavailable: ")) << printed;
  EXPECT_NE(printed.find(gone), std::string::npos) << printed;
  auto got = json::parse_strict(call("get_settings").text);
  EXPECT_EQ(got["sound"], "custom");
  EXPECT_EQ(got["customSound"], gone);
}

// The sound argument is checked before any sink is created. A known sound answers null at once and
// plays on the beep thread, so the test waits up to five seconds for the fake to receive it.
TEST_F(DispatchTest, TestSoundPlaysTheNamedSoundOrRefusesItsArgument) {
  setup();
  auto missing = call("test_sound");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("`sound`"), std::string::npos) << missing.text;
  auto unknown = call("test_sound", R"({"sound": "trumpet"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.text.find("trumpet"), std::string::npos) << unknown.text;
  EXPECT_EQ(audio->sinks_created(), 0);

  auto played = call("test_sound", R"({"sound": "bell"})");
  EXPECT_TRUE(played.ok);
  EXPECT_EQ(played.text, "null");
  EXPECT_TRUE(audio->wait_for_sounds(1, std::chrono::seconds(5)));
}

// add_word reads phrase before tier, so with both bad only phrase is named. Nothing is saved until
// an add succeeds. The answer is the whole word-list view, with the phrase stored in lower case.
TEST_F(DispatchTest, WordListCommandsReadTheirArgumentsInOrder) {
  setup();
  auto no_phrase = call("add_word", R"({"tier": "mild"})");
  EXPECT_FALSE(no_phrase.ok);
  EXPECT_NE(no_phrase.text.find("`phrase`"), std::string::npos) << no_phrase.text;
  auto both_bad = call("add_word", R"({"phrase": 1, "tier": "spicy"})");
  EXPECT_NE(both_bad.text.find("`phrase`"), std::string::npos) << both_bad.text;
  EXPECT_EQ(both_bad.text.find("`tier`"), std::string::npos) << both_bad.text;
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "wordlist.json"));

  auto added = call("add_word", R"({"phrase": "Dang It", "tier": "mild"})");
  ASSERT_TRUE(added.ok) << added.text;
  EXPECT_EQ(call("word_list").text, added.text);
  EXPECT_NE(added.text.find(R"("phrase":"dang it")"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "wordlist.json"));
}

// The gain is scaled by 100 and the fraction dropped: 2.5 gives 250 and 1.019 gives 101. NaN and
// infinity fall back to 100, the value for a gain of 1.0.
TEST(InputGain, DropsTheFraction) {
  struct Case {
    float gain;
    std::uint32_t value;
  };
  for (const auto& c : std::vector<Case>{{2.5f, 250},
                                         {1.019f, 101},
                                         {1.15f, 115},
                                         {20.0f, 2000},
                                         {1.0f, 100},
                                         {std::numeric_limits<float>::quiet_NaN(), 100},
                                         {std::numeric_limits<float>::infinity(), 100}}) {
    EXPECT_EQ(input_gain_value(c.gain), c.value) << c.gain;
  }
}

}  // namespace
}  // namespace vx::app
