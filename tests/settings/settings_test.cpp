/*
 * Tests for the settings reader, writer, clamping rules and file storage. The reader tests parse
 * each text, clamp the result, and compare it with a default Settings that a per-case lambda has
 * changed. The file tests run in a folder that SettingsFileTest builds for each test and removes
 * before and after it. They check three things: saving leaves no temporary file, a failed save
 * keeps the old file, and a damaged file is copied aside under the next free name while load
 * returns defaults.
 */
#include "settings/settings.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "json/datafile.h"

namespace vx::settings {
namespace {
namespace fs = std::filesystem;

// Gives "<missing>" when the file cannot be read, so a comparison against expected text fails
// visibly instead of matching an empty string.
std::string read_file(const fs::path& p) {
  return datafile::read_all(p).value_or("<missing>");
}

// Parent folders are created first so fixtures can place files at nested paths; binary mode writes
// the bytes exactly.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep folders apart between tests and between processes running
    // at once; remove_all then clears anything left from an earlier run.
    dir_ = fs::path(testing::TempDir()) /
           ("settings-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// read_sound takes the object form, whose only key is the sound's name with a null value;
// read_model_size takes a quoted JSON string.
TEST(SettingsNames, EveryValueHasItsStringAndReadsBack) {
  const std::vector<std::pair<Sound, std::string_view>> sounds = {
      {Sound::Censor, "censor"},    {Sound::DoubleBeep, "double-beep"},
      {Sound::AirHorn, "air-horn"}, {Sound::Bell, "bell"},
      {Sound::Boing, "boing"},      {Sound::Buzzer, "buzzer"},
      {Sound::Tick, "tick"},        {Sound::Custom, "custom"}};
  for (const auto& [value, name] : sounds) {
    EXPECT_EQ(sound_name(value), name);
    EXPECT_EQ(sound_from_name(name), value);
    EXPECT_EQ(read_sound("{\"" + std::string(name) + "\": null}"), value);
  }
  const std::vector<std::pair<ModelSize, std::string_view>> models = {
      {ModelSize::Tiny, "tiny"}, {ModelSize::Base, "base"}, {ModelSize::Small, "small"}};
  for (const auto& [value, name] : models) {
    EXPECT_EQ(model_size_name(value), name);
    EXPECT_EQ(read_model_size("\"" + std::string(name) + "\""), value);
  }
  EXPECT_EQ(censor_style_name(CensorStyle::Initial), "initial");
  EXPECT_EQ(censor_style_name(CensorStyle::Vowels), "vowels");
  EXPECT_EQ(censor_style_from_value(json::Value("vowels")), CensorStyle::Vowels);
}

// Names match only exactly: "Censor" and "double_beep" fail on case and separator. The sound
// object needs exactly one key and a null value, and text after the JSON value is refused. The
// index in the message shows which lambda did not throw.
TEST(SettingsNames, RejectsAnythingButTheStrings) {
  const std::vector<std::function<void()>> bad = {
      [] { sound_from_name("Censor"); },
      [] { sound_from_name("double_beep"); },
      [] { read_sound("{\"bell\": 1}"); },
      [] { read_sound("{\"bell\": null, \"tick\": null}"); },
      [] { read_sound("3"); },
      [] { model_size_from_name("large"); },
      [] { read_model_size("\"tiny\" x"); },
      [] { censor_style_from_value(json::Value(nullptr)); },
      [] { censor_style_from_name(""); },
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_THROW(bad[i](), json::ReadError) << "case " << i;
  }
}

// Each text is read, then clamped as the setup hook does.
struct ReadCase {
  std::string text;
  // Receives a default Settings and changes it into the expected result.
  std::function<void(Settings&)> expect;  // changes from the defaults
};

// Out-of-range numbers are clamped, unknown or differently cased keys are ignored, and null leaves
// an optional field unset. "custom" with no path ends as the default sound. A gain of 0.5 or 1e39
// ends at the default 1.0.
TEST(SettingsReader, AcceptsObjectAndArrayForms) {
  const std::vector<ReadCase> cases = {
      {"{}", [](Settings&) {}},
      {" \t\r\n{ } \n\t\r ", [](Settings&) {}},
      {R"({"volume": 2})", [](Settings& s) { s.volume = 1.0f; }},
      {R"({"Volume": 0.1, "extra": [1, {"a": 2}]})", [](Settings&) {}},
      {R"({"inputGain": 0.5})", [](Settings&) {}},
      {R"({"inputGain": 1e39})", [](Settings&) {}},
      {R"({"inputGain": 25, "beepLength": 0.1})",
       [](Settings& s) {
         // 25 is capped at 20, and a beep length of 0.1 is raised to 0.5.
         s.inputGain = 20.0f;
         s.beepLength = 0.5f;
       }},
      {R"({"inputGain": 7.5, "beepLength": 3})",
       [](Settings& s) {
         s.inputGain = 7.5f;
         // 7.5 lies inside the gain range and stays; a beep length of 3 is capped at 2.
         s.beepLength = 2.0f;
       }},
      {R"({"volume": -1})", [](Settings& s) { s.volume = 0.0f; }},
      {R"({"beepCooldownMs": 60000})", [](Settings& s) { s.beepCooldownMs = 5000; }},
      {R"({"beepCooldownMs": 0})", [](Settings& s) { s.beepCooldownMs = 0; }},
      {R"({"sound": "custom"})", [](Settings&) {}},
      {R"({"sound": "custom", "customSound": "/no/such/file.wav"})",
       [](Settings& s) {
         // With a path set, Custom survives clamping even though the file does not exist.
         s.sound = Sound::Custom;
         s.customSound = fs::path("/no/such/file.wav");
       }},
      {R"({"sound": {"bell": null}, "model": "small", "censor": "vowels"})",
       [](Settings& s) {
         s.sound = Sound::Bell;
         s.model = ModelSize::Small;
         s.censor = CensorStyle::Vowels;
       }},
      {R"({"inputDevice": "USB Mic", "inputDevice2": 3, "showTranscript": false,
           "alwaysOnTop": true})",
       [](Settings& s) {
         s.inputDevice = "USB Mic";
         s.showTranscript = false;
         s.alwaysOnTop = true;
       }},
      {R"({"inputDevice": null, "customSound": null})", [](Settings&) {}},
      {"[null, 2.5]", [](Settings& s) { s.inputGain = 2.5f; }},
      {"[]", [](Settings&) {}},
      {R"(["Mic", 1, "tick", 0.5, 1.5, "/a.mp3", "tiny", "vowels", 10, false, true])",
       [](Settings& s) {
         // The array form is positional in the writer's key order, and a shorter array sets only
         // its leading fields. In this form the sound is a plain name string.
         s.inputDevice = "Mic";
         s.sound = Sound::Tick;
         s.volume = 0.5f;
         s.beepLength = 1.5f;
         s.customSound = fs::path("/a.mp3");
         s.model = ModelSize::Tiny;
         s.censor = CensorStyle::Vowels;
         s.beepCooldownMs = 10;
         s.showTranscript = false;
         s.alwaysOnTop = true;
       }},
  };
  for (const auto& c : cases) {
    Settings expected;
    c.expect(expected);
    // Clamping runs after reading here, so these cases test reader and clamp together; a failure
    // prints the compact JSON of what was read.
    Settings got = read_settings_text(c.text);
    clamp_settings(got);
    EXPECT_EQ(got, expected) << c.text << " -> " << respond_settings(got);
  }
}

// Rejected texts include a duplicate key, a cooldown that is negative, fractional, 2^64 or quoted,
// null for a required field, wrong types, and a twelve-element array (one more than the eleven
// fields). Also rejected are trailing text, empty text, a top level that is neither object nor
// array, comments and NaN.
TEST(SettingsReader, RejectsTheseTexts) {
  const std::vector<std::string> cases = {
      R"({"volume": 0.5, "volume": 0.6})",
      R"({"model": "large"})",
      R"({"beepCooldownMs": -1})",
      R"({"beepCooldownMs": 1.5})",
      R"({"beepCooldownMs": 18446744073709551616})",
      R"({"beepCooldownMs": "700"})",
      R"({"volume": null})",
      R"({"sound": null})",
      R"({"showTranscript": null})",
      R"({"showTranscript": 1})",
      R"({"inputDevice": 3})",
      R"({"customSound": false})",
      R"({"censor": "Vowels"})",
      R"({"sound": {"bell": 0}})",
      R"([null, 1, "censor", 0.8, 1, null, "base", "initial", 700, true, false, 1])",
      R"({} x)",
      R"({}{})",
      "",
      "null",
      "\"settings\"",
      R"({"volume": 0.5)",
      "// comment\n{}",
      R"({"volume": NaN})",
  };
  for (const auto& text : cases) {
    EXPECT_THROW(read_settings_text(text), json::ReadError) << text;
  }
}

TEST(SettingsClamp, AppliesTheRulesInPlace) {
  Settings s;
  // NaN gain becomes 1.0, 5001 ms is capped to 5000, and Custom stays because a path is set.
  s.inputGain = std::numeric_limits<float>::quiet_NaN();
  s.volume = 0.25f;
  s.beepLength = 0.75f;
  s.beepCooldownMs = 5001;
  s.sound = Sound::Custom;
  s.customSound = fs::path("/x.wav");
  clamp_settings(s);
  EXPECT_EQ(s.inputGain, 1.0f);
  EXPECT_EQ(s.volume, 0.25f);
  EXPECT_EQ(s.beepLength, 0.75f);
  EXPECT_EQ(s.beepCooldownMs, 5000u);
  EXPECT_EQ(s.sound, Sound::Custom);

  // Negative infinite gain goes to 1.0, and infinite volume is capped at 1.0.
  s.inputGain = -std::numeric_limits<float>::infinity();
  s.volume = std::numeric_limits<float>::infinity();
  clamp_settings(s);
  EXPECT_EQ(s.inputGain, 1.0f);
  EXPECT_EQ(s.volume, 1.0f);

  Settings defaults;
  // Defaults are unchanged by clamping.
  clamp_settings(defaults);
  EXPECT_EQ(defaults, Settings{});
}

TEST(SettingsWriter, WritesTheExactTexts) {
  // The file form uses two-space indentation, a fixed key order and no final newline. Floats are
  // printed in shortest form, as 0.8 rather than the float's full expansion.
  EXPECT_EQ(settings_file_text(Settings{}),
            "{\n"
            "  \"inputDevice\": null,\n"
            "  \"inputGain\": 1.0,\n"
            "  \"sound\": \"censor\",\n"
            "  \"volume\": 0.8,\n"
            "  \"beepLength\": 1.0,\n"
            "  \"customSound\": null,\n"
            "  \"model\": \"base\",\n"
            "  \"censor\": \"initial\",\n"
            "  \"beepCooldownMs\": 700,\n"
            "  \"showTranscript\": true,\n"
            "  \"alwaysOnTop\": false\n"
            "}");
  Settings s;
  s.inputDevice = "Mic \"2\"";
  s.inputGain = 2.3f;
  s.sound = Sound::AirHorn;
  s.volume = 0.1f;
  s.beepLength = std::numeric_limits<float>::infinity();
  s.customSound = fs::path("/home/u/b\u00e9ep.mp3");
  s.model = ModelSize::Small;
  s.censor = CensorStyle::Vowels;
  s.beepCooldownMs = 5000;
  s.showTranscript = false;
  s.alwaysOnTop = true;
  // The compact form escapes quotes, writes the infinite beep length as null, and passes non-ASCII
  // path bytes through as they are.
  EXPECT_EQ(respond_settings(s),
            "{\"inputDevice\":\"Mic \\\"2\\\"\",\"inputGain\":2.3,\"sound\":\"air-horn\","
            "\"volume\":0.1,\"beepLength\":null,\"customSound\":\"/home/u/b\u00e9ep.mp3\","
            "\"model\":\"small\",\"censor\":\"vowels\",\"beepCooldownMs\":5000,"
            "\"showTranscript\":false,\"alwaysOnTop\":true}");
  // What is written reads back as the same record.
  s.beepLength = 1.7f;
  // The beep length is finite here because infinity is written as null and could not read back as
  // the same value.
  EXPECT_EQ(read_settings_text(settings_file_text(s)), s);
}

TEST_F(SettingsFileTest, MissingFileGivesDefaults) {
  // A missing folder gives defaults, and loading creates nothing.
  EXPECT_EQ(load_settings_file(dir_), Settings{});
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SettingsFileTest, SavesAndLoadsBack) {
  Settings s;
  s.volume = 0.3f;
  s.censor = CensorStyle::Vowels;
  // Saving creates the missing nested folders and returns nullopt on success.
  ASSERT_EQ(save_settings_file(dir_ / "nested" / "folder", s), std::nullopt);
  EXPECT_EQ(read_file(dir_ / "nested" / "folder" / "settings.json"), settings_file_text(s));
  // The temporary file used during the save is gone afterwards.
  EXPECT_FALSE(fs::exists(dir_ / "nested" / "folder" / "settings.json.tmp"));
  EXPECT_EQ(load_settings_file(dir_ / "nested" / "folder"), s);
}

TEST_F(SettingsFileTest, DamagedFileGivesDefaultsAndIsKeptAside) {
  const std::string damaged = R"({"volume": 0.3, "volume": 0.4})";
  // The duplicate key makes this file unreadable.
  write_file(dir_ / "settings.json", damaged);
  write_file(dir_ / "settings.json.damaged", "an older copy");
  // Because settings.json.damaged is taken, the damaged text goes to settings.json.damaged.2. The
  // existing copy and the original file both stay as they were.
  EXPECT_EQ(load_settings_file(dir_), Settings{});
  EXPECT_EQ(read_file(dir_ / "settings.json"), damaged);
  EXPECT_EQ(read_file(dir_ / "settings.json.damaged"), "an older copy");
  EXPECT_EQ(read_file(dir_ / "settings.json.damaged.2"), damaged);

  // A good file leaves no copy behind.
  fs::remove(dir_ / "settings.json.damaged");
  fs::remove(dir_ / "settings.json.damaged.2");
  write_file(dir_ / "settings.json", R"({"volume": 0.3})");
  EXPECT_EQ(load_settings_file(dir_).volume, 0.3f);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.damaged"));
}

TEST_F(SettingsFileTest, SaveFailuresNameTheStageAndKeepTheOldFile) {
  // A file where the folder should be: the operating system's own text.
  write_file(dir_ / "plain", "x");
  // Here the error is the system's ENOTDIR text alone, with no added wording.
  auto err = save_settings_file(dir_ / "plain" / "sub", Settings{});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, std::error_code(ENOTDIR, std::generic_category()).message());

  // A folder in the temporary file's place: the write fails.
  write_file(dir_ / "a" / "settings.json", "old");
  fs::create_directories(dir_ / "a" / "settings.json.tmp");
  err = save_settings_file(dir_ / "a", Settings{});
  EXPECT_EQ(err, "Could not write " + (dir_ / "a" / "settings.json.tmp").string() +
                     ": a folder stands in the way");
  // The failed write leaves the earlier settings.json untouched.
  EXPECT_EQ(read_file(dir_ / "a" / "settings.json"), "old");

  // A non-empty folder in the target's place: the rename fails.
  fs::create_directories(dir_ / "b" / "settings.json" / "inside");
  err = save_settings_file(dir_ / "b", Settings{});
  EXPECT_EQ(err, "Could not save your settings: a folder stands in the way");
}

}  // namespace
}  // namespace vx::settings
