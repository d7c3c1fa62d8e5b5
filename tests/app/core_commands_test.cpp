// Every command of the page through the dispatcher, on a state built by the
// setup hook over a temporary data folder, with the beep thread and the
// microphone on a private sound server (PulseAudio or PipeWire).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/config.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "app/state.h"
#include "beep/pulse_output.h"
#include "matcher/censor.h"
#include "model/model.h"
#include "session/session_fakes.h"
#include "settings/settings.h"
#include "stats/store.h"
#include "support/audio_analysis.h"
#include "support/ci.h"
#include "support/pulse_server.h"
#include "support/temp_folder.h"

namespace vx::app {
namespace {

using testing::FakeWindow;
using testing::home_at;
using testing::Outcome;

using namespace std::chrono_literals;
using vx::testing::PulseServer;
using vx::testing::TempFolder;

// Read in binary mode so comparisons see the file's exact bytes.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A mono 16-bit WAV file of a 440 Hz tone.
void write_wav(const std::filesystem::path& path, std::uint32_t frames) {
  // 8000 frames at 16 kHz last half a second and 4000 frames a quarter. The amplitude of 8000
  // stays well inside the 16-bit range.
  const std::uint32_t rate = 16000;
  std::vector<std::int16_t> samples(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<std::int16_t>(8000.0 * std::sin(2 * M_PI * 440.0 * i / rate));
  }
  // WAV header fields are little-endian. These helpers write them byte by byte, lowest byte first,
  // whatever the host's byte order.
  auto u32 = [](std::ofstream& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [](std::ofstream& o, std::uint16_t v) {
    o.put(static_cast<char>(v & 0xff));
    o.put(static_cast<char>(v >> 8));
  };
  std::ofstream o(path, std::ios::binary);
  // Each mono 16-bit frame is two bytes. The RIFF size of 36 plus the data counts everything after
  // the first eight bytes: 4 for WAVE, 8 plus 16 for the fmt chunk, and 8 for the data chunk's
  // header.
  const std::uint32_t data_bytes = frames * 2;
  o.write("RIFF", 4);
  u32(o, 36 + data_bytes);
  o.write("WAVEfmt ", 8);
  // The fmt chunk is 16 bytes long: format 1 (PCM), one channel, the sample rate, a byte rate of
  // rate times 2, a block align of 2, and 16 bits per sample.
  u32(o, 16);
  u16(o, 1);
  u16(o, 1);
  u32(o, rate);
  u32(o, rate * 2);
  u16(o, 2);
  u16(o, 16);
  o.write("data", 4);
  u32(o, data_bytes);
  o.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

// The compact JSON of a settings record, the form get_settings and save_settings answer with.
std::string settings_json(const settings::Settings& s) {
  return json::to_compact(settings::settings_to_value(s));
}

class CoreCommands : public ::testing::Test {
 protected:
  // Without a running sound server the test is reported unavailable. Otherwise a null sink named
  // speakers becomes the default output, so beeps have somewhere to go and can be recorded from
  // its monitor.
  void SetUp() override {
    if (!server_.started()) VX_UNAVAILABLE(server_.skip_reason());
    server_.add_null_sink("speakers", "Speakers");
    server_.set_default_sink("speakers");
  }

  std::filesystem::path data_folder() const {
    return home_.path() / ".local/share/com.corvane.vexmoor";
  }
  void write_file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(data_folder());
    std::ofstream(data_folder() / name, std::ios::binary) << text;
  }
  // Uses the real audio system on the private server, not a fake, so beeps and microphones go
  // through the sound server.
  void setup() {
    ASSERT_EQ(
        setup_app_with(app_, home_at(home_.path()), [] { return beep::make_pulse_audio_system(); }),
        std::nullopt);
  }
  // Valid only after a successful setup; before it the pointer is null.
  AppState& state() { return *app_.try_state<AppState>(); }

  // Runs a request as the shell does: input errors become its answer.
  Outcome call(std::string name, const std::string& args_json = "{}") {
    return testing::call(app_, window_, std::move(name), args_json);
  }
  // ok and failure record a failed expectation but still return the text, so a test goes on after
  // a wrong answer.
  std::string ok(const std::string& name, const std::string& args = "{}") {
    auto out = call(name, args);
    EXPECT_TRUE(out.ok) << name << " " << args << ": " << out.text;
    return out.text;
  }
  std::string failure(const std::string& name, const std::string& args = "{}") {
    auto out = call(name, args);
    EXPECT_TRUE(out.handled) << name;
    EXPECT_FALSE(out.ok) << name << " " << args << ": " << out.text;
    return out.text;
  }
  // Saves the whole record as incoming and returns the answer, which is the record as clamped.
  std::string save(const settings::Settings& s) {
    return ok("save_settings", R"({"incoming": )" + settings_json(s) + "}");
  }

  // Plays the custom sound and answers how strongly its 440 Hz tone reached
  // the speakers while it played: 0 when nothing played (no clip is loaded).
  // Measured over the sound alone, not the whole recording, so that the
  // silence a busy machine records around it does not thin it out.
  double custom_tone_heard() {
    // Records the monitor at 48 kHz, so 48000 * 3 / 2 samples are 1.5 seconds of output. The wait
    // gives up after ten seconds.
    vx::testing::SourceRecorder speakers(server_, vx::testing::monitor_of("speakers"), 48000);
    speakers.start();
    EXPECT_EQ(ok("test_sound", R"({"sound": "custom"})"), "null");
    speakers.wait_for(48000 * 3 / 2, 10s);
    auto recording = speakers.stop();
    const std::span<const float> samples(recording.samples);
    // loud_span finds the part of the recording above 0.02. When there is none, nothing played,
    // and the answer is 0.
    const auto sound = vx::testing::loud_span(samples, 0.02f);
    if (!sound) return 0.0;
    return vx::testing::tone_amplitude(samples.subspan(sound->first, sound->length()),
                                       recording.rate, 440.0);
  }

  // Destroyed in reverse order of declaration, so the app and its connections go before the server
  // stops.
  PulseServer server_;  // first in, last out
  TempFolder home_;
  shell::Config config_ = build_app_context({}, {});
  // Collects the events the app emits; the session tests wait on it for slips.
  std::shared_ptr<session::testing::CollectingSink> sink_ =
      std::make_shared<session::testing::CollectingSink>();
  shell::App app_{config_, sink_};
  FakeWindow window_;
};

// --- setup over prepared data folders ---------------------------------------------

TEST_F(CoreCommands, FirstStartWritesNothingAndAnswersTheDefaults) {
  // The reading commands on a fresh folder answer defaults, an idle download, a zero level and an
  // empty user allow list.
  setup();
  EXPECT_TRUE(std::filesystem::is_empty(data_folder()));
  EXPECT_EQ(ok("get_settings"), settings_json({}));
  EXPECT_EQ(ok("session_snapshot"), "null");
  EXPECT_EQ(ok("data_folder"), json::to_compact(json::Value(data_folder().string())));
  EXPECT_EQ(ok("download_status"),
            R"({"active":false,"fraction":0.0,"downloadedBytes":0,"totalBytes":0,"error":null})");
  EXPECT_EQ(ok("mic_level"), "0.0");
  auto view = json::parse_strict(ok("word_list"));
  EXPECT_EQ(view["userAllowed"], json::Value::array());
  EXPECT_EQ(state().input_gain->load(), 100u);
  EXPECT_LT(custom_tone_heard(), 0.01) << "no custom clip is loaded";
  EXPECT_TRUE(std::filesystem::is_empty(data_folder())) << "reading commands write nothing";
}

// The same truncated text goes into all three files. Each file loads its defaults, and its damaged
// text is copied to a .damaged file while the original stays where it was.
TEST_F(CoreCommands, DamagedFilesStartFromTheirDefaultsAndAreKeptAside) {
  const std::string garbage = "{\"version\": 1,";
  for (auto name : {"settings.json", "wordlist.json", "stats.json"}) write_file(name, garbage);
  setup();
  EXPECT_EQ(ok("get_settings"), settings_json({}));
  auto view = json::parse_strict(ok("word_list"));
  EXPECT_EQ(view["userAllowed"], json::Value::array());
  // No word is marked custom, so the damaged word list added nothing.
  for (const auto& tier : view["tiers"]) {
    for (const auto& word : tier["words"]) EXPECT_FALSE(word["custom"].get<bool>());
  }
  auto history = json::parse_strict(ok("history", R"({"range": "all-time"})"));
  EXPECT_EQ(history["sessionsCount"], 0) << history;
  for (auto name : {"settings.json", "wordlist.json", "stats.json"}) {
    EXPECT_EQ(read_text(data_folder() / name), garbage) << name;
    EXPECT_EQ(read_text(data_folder() / (std::string(name) + ".damaged")), garbage) << name;
  }
}

// A valid half-second clip loads with nothing printed to stderr, and playing it brings the tone to
// the speakers.
TEST_F(CoreCommands, AStoredCustomSoundIsLoadedAtStart) {
  const auto tone = home_.path() / "tone.wav";
  write_wav(tone, 8000);
  write_file("settings.json", R"({"sound": "custom", "customSound": ")" + tone.string() + "\"}");
  ::testing::internal::CaptureStderr();
  setup();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(json::parse_strict(ok("get_settings"))["sound"], "custom");

  EXPECT_GT(custom_tone_heard(), 0.05) << "the loaded clip plays";
}

// --- the catalogues -----------------------------------------------------------------

TEST_F(CoreCommands, SoundsAnswerTheEightRowsWhateverTheSettings) {
  // The catalogue is fixed. It answers before setup, and the chosen sound and extra arguments do
  // not change it.
  const std::string expected =
      R"([{"id":"censor","label":"Classic censor","blurb":"The 1 kHz television tone."},)"
      R"({"id":"double-beep","label":"Double beep","blurb":"Two quick chirps. Easier on a long call."},)"
      R"({"id":"air-horn","label":"Air horn","blurb":"You will not miss it. You may resent it."},)"
      R"({"id":"bell","label":"Bell","blurb":"A struck bell. Fittingly holy."},)"
      R"({"id":"boing","label":"Boing","blurb":"Cartoon spring. Softens the blow."},)"
      R"({"id":"buzzer","label":"Buzzer","blurb":"Arcade wrong-answer buzzer."},)"
      R"({"id":"tick","label":"Tick","blurb":"Almost silent. Counts without announcing."},)"
      R"({"id":"custom","label":"Custom file","blurb":"Any .wav or .mp3 on your machine."}])";
  EXPECT_EQ(ok("sounds"), expected) << "before setup";
  setup();
  settings::Settings s;
  s.sound = settings::Sound::Bell;
  save(s);
  EXPECT_EQ(ok("sounds", R"({"extra": true})"), expected);
}

// Builds the models answer as compact JSON in the order tiny, base, small, with each row's
// installed flag as given.
std::string model_rows(bool tiny, bool base, bool small) {
  auto row = [](std::string size, std::string label, std::string blurb, bool installed,
                std::string bytes) {
    return R"({"size":")" + size + R"(","label":")" + label + R"(","blurb":")" + blurb +
           R"(","installed":)" + (installed ? "true" : "false") + R"(,"approxBytes":)" + bytes +
           "}";
  };
  return "[" +
         row("tiny", "Fast", "75 MB \u00b7 quickest beep, misses mumbling", tiny, "77700000") +
         "," +
         row("base", "Balanced", "150 MB \u00b7 the right choice for most machines", base,
             "147950000") +
         "," +
         row("small", "Accurate", "490 MB \u00b7 best in noise, wants a few cores", small,
             "487600000") +
         "]";
}

// A sparse file of the model's name, just over or at its minimum length.
void put_model(const std::filesystem::path& data_folder, settings::ModelSize size,
               bool long_enough) {
  // Writing one byte and then resizing gives a file of the chosen length without writing its
  // contents. At exactly minimum_bytes the model does not count as installed; at one more it does.
  auto path = model::model_path(data_folder, size);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path).put('x');
  const auto minimum = model::model_file(size).minimum_bytes;
  std::filesystem::resize_file(path, long_enough ? minimum + 1 : minimum);
}

// Base counts as installed once its file is over the minimum; Small, at exactly the minimum, does
// not. readiness follows the model chosen in settings, so choosing small turns modelInstalled
// false. A pipe source makes hasMicrophone true; the sink's monitor does not.
TEST_F(CoreCommands, ModelsAndReadinessFollowTheFilesAndTheSetting) {
  setup();
  EXPECT_EQ(ok("models"), model_rows(false, false, false));
  EXPECT_EQ(ok("readiness"), R"({"modelInstalled":false,"model":"base","hasMicrophone":false})")
      << "a sink's monitor is no microphone";

  put_model(data_folder(), settings::ModelSize::Base, true);
  put_model(data_folder(), settings::ModelSize::Small, false);
  EXPECT_EQ(ok("models"), model_rows(false, true, false));
  server_.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  EXPECT_EQ(ok("readiness"), R"({"modelInstalled":true,"model":"base","hasMicrophone":true})");

  settings::Settings s;
  s.model = settings::ModelSize::Small;
  save(s);
  EXPECT_EQ(ok("readiness"), R"({"modelInstalled":false,"model":"small","hasMicrophone":true})");
}

// inputs needs no setup. Only real sources are listed, in the server's order. When the default is
// the sink's monitor, no row is marked default.
TEST_F(CoreCommands, InputsListInputDevicesInTheSystemsOrderWithTheDefaultMarked) {
  EXPECT_EQ(ok("inputs"), "[]") << "only a sink: its monitor is not listed";
  server_.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  server_.add_pipe_source("headset", "Headset", 48000, 2, "float32le");
  server_.set_default_source("headset");
  EXPECT_EQ(ok("inputs"),
            R"([{"name":"Desk Mic","isDefault":false},{"name":"Headset","isDefault":true}])");
  server_.set_default_source("speakers.monitor");
  EXPECT_EQ(ok("inputs"),
            R"([{"name":"Desk Mic","isDefault":false},{"name":"Headset","isDefault":false}])");
}

// --- settings ----------------------------------------------------------------------------

TEST_F(CoreCommands, SaveSettingsClampsStoresAndPutsTheRecordIntoForce) {
  // Clamping turns volume -0.5 into 0, gain 50 into 20, beep length 0.1 into 0.5 and the cooldown
  // into 5000. A custom sound with no path falls back to the default sound. Keys next to incoming
  // are ignored, and a gain of 20 is held as 2000.
  setup();
  const auto answer = ok("save_settings", R"({"incoming": {"volume": -0.5, "inputGain": 50,
      "beepLength": 0.1, "beepCooldownMs": 999999, "censor": "vowels", "alwaysOnTop": true,
      "sound": "custom", "customSound": null}, "ignored": 1})");
  settings::Settings expected;
  expected.volume = 0;
  expected.inputGain = 20;
  expected.beepLength = 0.5f;
  expected.beepCooldownMs = 5000;
  expected.censor = settings::CensorStyle::Vowels;
  expected.alwaysOnTop = true;
  EXPECT_EQ(answer, settings_json(expected));
  EXPECT_EQ(ok("get_settings"), answer);
  EXPECT_EQ(read_text(data_folder() / "settings.json"), settings::settings_file_text(expected));
  EXPECT_EQ(state().input_gain->load(), 2000u);
  EXPECT_TRUE(window_.is_always_on_top());

  // The censored forms follow at once.
  auto view = json::parse_strict(ok("word_list"));
  bool seen = false;
  for (const auto& tier : view["tiers"]) {
    for (const auto& word : tier["words"]) {
      if (word["phrase"] != "fuck") continue;
      seen = true;
      EXPECT_EQ(word["censored"], matcher::censor_phrase("fuck", settings::CensorStyle::Vowels));
    }
  }
  EXPECT_TRUE(seen);

  // Settings as an array in field order read the same way.
  auto as_array = settings::settings_to_value(expected);
  json::Value fields = json::Value::array();
  for (auto& [key, value] : as_array.items()) fields.push_back(value);
  EXPECT_EQ(ok("save_settings", R"({"incoming": )" + json::to_compact(fields) + "}"), answer);
}

TEST_F(CoreCommands, AFailedSaveChangesNothing) {
  const auto tone = home_.path() / "tone.wav";
  write_wav(tone, 8000);
  setup();
  // A known starting point: a custom sound with a loaded clip and a gain of 2, held as 200.
  settings::Settings before;
  before.sound = settings::Sound::Custom;
  before.customSound = tone;
  before.inputGain = 2;
  const auto before_json = save(before);
  const auto before_file = read_text(data_folder() / "settings.json");
  const auto before_view = ok("word_list");

  // Every field changed here would show if a failed save let it through: the vowels censor, gain 3
  // and always on top.
  settings::Settings wanted;
  wanted.censor = settings::CensorStyle::Vowels;
  wanted.inputGain = 3;
  wanted.alwaysOnTop = true;
  const auto gone = home_.path() / "gone.wav";
  struct Case {
    std::string what;
    std::string args;
    std::string message;  // empty: whatever the file writer says
    std::function<void()> prepare;
  };
  auto with_sound = [&](const std::filesystem::path& path) {
    auto s = wanted;
    s.sound = settings::Sound::Custom;
    s.customSound = path;
    return R"({"incoming": )" + settings_json(s) + "}";
  };
  // Each case fails at a different stage: no incoming key, a field of the wrong type, a custom
  // sound that is missing or is not audio, and a settings.json that cannot be written. After each
  // failure the settings, the view, the gain, the window and any stored file must be as before.
  for (const auto& c : std::vector<Case>{
           {"no incoming", R"({"settings": {}})", "", [] {}},
           {"incoming not a record", R"({"incoming": {"volume": "loud"}})", "", [] {}},
           {"custom sound gone", with_sound(gone), "Could not open " + gone.string(), [] {}},
           {"not a sound", with_sound(home_.path() / "file.txt"), "",
            [&] { std::ofstream(home_.path() / "file.txt") << "plain text, not audio"; }},
           {"file cannot be written", R"({"incoming": )" + settings_json(wanted) + "}", "",
            [&] {
              // A folder with something inside it takes the place of settings.json, so the
              // settings file cannot be written.
              std::filesystem::remove(data_folder() / "settings.json");
              std::filesystem::create_directories(data_folder() / "settings.json" / "x");
            }},
       }) {
    c.prepare();
    auto text = failure("save_settings", c.args);
    if (!c.message.empty()) {
      EXPECT_EQ(text, c.message) << c.what;
    }
    EXPECT_FALSE(text.empty()) << c.what;
    EXPECT_EQ(ok("get_settings"), before_json) << c.what;
    EXPECT_EQ(ok("word_list"), before_view) << c.what;
    EXPECT_EQ(state().input_gain->load(), 200u) << c.what;
    EXPECT_FALSE(window_.is_always_on_top()) << c.what;
    // Compared only while settings.json is still a file; in the last case it is a folder.
    if (std::filesystem::is_regular_file(data_folder() / "settings.json")) {
      EXPECT_EQ(read_text(data_folder() / "settings.json"), before_file) << c.what;
    }
  }

  // The clip loaded before the failures still plays.
  EXPECT_GT(custom_tone_heard(), 0.05);
}

// A missing file fails with its message and writes nothing, and a number for path fails on the
// argument. A readable clip answers with its file name and is saved as a custom sound with the
// full path; the file matches get_settings.
TEST_F(CoreCommands, SetCustomSoundMakesTheFileTheBeep) {
  setup();
  const auto gone = home_.path() / "gone.wav";
  EXPECT_EQ(failure("set_custom_sound", R"({"path": ")" + gone.string() + "\"}"),
            "Could not open " + gone.string());
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "settings.json"));
  EXPECT_NE(failure("set_custom_sound", R"({"path": 3})").find("`path`"), std::string::npos);

  const auto tone = home_.path() / "tone.wav";
  write_wav(tone, 4000);
  EXPECT_EQ(ok("set_custom_sound", R"({"path": ")" + tone.string() + "\"}"), "\"tone.wav\"");
  auto now = json::parse_strict(ok("get_settings"));
  EXPECT_EQ(now["sound"], "custom");
  EXPECT_EQ(now["customSound"], tone.string());
  EXPECT_EQ(json::parse_strict(read_text(data_folder() / "settings.json")), now);
}

// --- word lists ------------------------------------------------------------------------------

bool view_has(const std::string& view_text, const std::string& phrase, bool custom) {
  auto view = json::parse_strict(view_text);
  for (const auto& tier : view["tiers"]) {
    for (const auto& word : tier["words"]) {
      if (word["phrase"] == phrase && word["custom"] == custom) return true;
    }
  }
  return false;
}

// One user word is added first; then every message case must leave the view and the saved file
// unchanged. "  Dang! " is stored as dang. "e!" and the accented phrase are too short; 41 letters
// are too long while 40 pass; DANG repeats dang, even under another tier.
TEST_F(CoreCommands, WordListMessagesLeaveTheListsAsTheyWere) {
  setup();
  ASSERT_TRUE(view_has(ok("add_word", R"({"phrase": "  Dang! ", "tier": "mild"})"), "dang", true));
  const auto saved = read_text(data_folder() / "wordlist.json");
  const auto view = ok("word_list");
  const std::string forty(40, 'a');
  struct Case {
    std::string command;
    std::string args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"add_word", R"({"phrase": "e!", "tier": "mild"})",
            "That's too short to match anything useful."},
           {"allow_word", R"({"phrase": "\u00e9 1"})",
            "That's too short to match anything useful."},
           {"add_word", R"({"phrase": ")" + forty + R"(b", "tier": "mild"})",
            "That's longer than anything you'd say by accident."},
           {"allow_word", R"({"phrase": ")" + forty + R"(b"})",
            "That's longer than anything you'd say by accident."},
           {"add_word", R"({"phrase": "DANG", "tier": "strong"})",
            "That one's already on the list."},
       }) {
    EXPECT_EQ(failure(c.command, c.args), c.message) << c.args;
    EXPECT_EQ(ok("word_list"), view) << c.args;
    EXPECT_EQ(read_text(data_folder() / "wordlist.json"), saved) << c.args;
  }
  EXPECT_TRUE(
      view_has(ok("add_word", R"({"phrase": ")" + forty + R"(", "tier": "mild"})"), forty, true));
}

// The apostrophe is dropped, not turned into a space: Don't becomes dont, and Can't Even becomes
// cant even in the allow list.
TEST_F(CoreCommands, AnApostropheIsDroppedSoTheWordCanMatch) {
  setup();
  auto added = ok("add_word", R"({"phrase": "Don't", "tier": "mild"})");
  EXPECT_TRUE(view_has(added, "dont", true));
  EXPECT_FALSE(view_has(added, "don't", true));
  auto allowed = json::parse_strict(ok("allow_word", R"({"phrase": "Can't Even"})"));
  EXPECT_EQ(allowed["userAllowed"], json::parse_strict(R"(["cant even"])"));
}

// A non-empty folder named wordlist.json makes every save fail. Each command then fails with a
// message and the view stays the same, because save_word_list_file puts a new set in force only
// after its write succeeded.
TEST_F(CoreCommands, AWordListThatCannotBeSavedKeepsTheOneInForce) {
  setup();
  const auto view = ok("word_list");
  std::filesystem::create_directories(data_folder() / "wordlist.json" / "x");
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"add_word", R"({"phrase": "frick", "tier": "mild"})"},
           {"set_word_enabled", R"({"phrase": "bloody", "enabled": false})"},
           {"set_tier_enabled", R"({"tier": "slur", "enabled": true})"},
           {"allow_word", R"({"phrase": "frick"})"},
           {"unallow_word", R"({"phrase": "class"})"},
           {"dismiss_slip", R"({"phrase": "fuck"})"},
       }) {
    EXPECT_FALSE(failure(command, args).empty()) << command;
    EXPECT_EQ(ok("word_list"), view) << command;
  }
}

// Switching a word off shows in its row. Switching a tier on and then off leaves a single pair for
// that tier in the file, holding the last choice. Tier names are case-sensitive, and enabled must
// be a boolean.
TEST_F(CoreCommands, WordListCommandsSwitchWordsAndTiers) {
  setup();
  auto off =
      json::parse_strict(ok("set_word_enabled", R"({"phrase": "bloody", "enabled": false})"));
  bool found = false;
  for (const auto& tier : off["tiers"]) {
    for (const auto& word : tier["words"]) {
      if (word["phrase"] == "bloody") {
        found = true;
        EXPECT_FALSE(word["enabled"].get<bool>());
      }
    }
  }
  EXPECT_TRUE(found);
  ok("set_tier_enabled", R"({"tier": "blasphemy", "enabled": true})");
  auto tiers =
      json::parse_strict(ok("set_tier_enabled", R"({"tier": "blasphemy", "enabled": false})"));
  // Index 2 is blasphemy, the third of kTiers.
  EXPECT_EQ(tiers["tiers"][2]["tier"], "blasphemy");
  EXPECT_FALSE(tiers["tiers"][2]["enabled"].get<bool>());
  auto file = json::parse_strict(read_text(data_folder() / "wordlist.json"));
  EXPECT_EQ(file["tiers"], json::parse_strict(R"([["blasphemy", false]])")) << file;
  EXPECT_NE(failure("set_tier_enabled", R"({"tier": "Mild", "enabled": true})").find("`tier`"),
            std::string::npos);
  EXPECT_NE(
      failure("set_word_enabled", R"({"phrase": "bloody", "enabled": "yes"})").find("`enabled`"),
      std::string::npos);
  auto unallowed = json::parse_strict(ok("unallow_word", R"({"phrase": "class"})"));
  EXPECT_NE(std::find(unallowed["allowed"].begin(), unallowed["allowed"].end(), "class"),
            unallowed["allowed"].end());
}

// --- history -----------------------------------------------------------------------------------

TEST_F(CoreCommands, HistoryCommandsOnAStoredSession) {
  // One stored session in version 3 form, with two slip offsets.
  write_file("stats.json", R"({"version": 3, "sessions": [{"id": "20240309-210500",
      "name": "Standup", "started": "2024-03-09T21:05:00Z", "ended": "2024-03-09T21:06:00Z",
      "listened_secs": 60, "counts": {"damn": 2}, "slip_offsets": [1, 2]}]})");
  setup();
  EXPECT_EQ(failure("rename_session", R"({"id": "nope", "name": "X"})"), "That session is gone.");
  EXPECT_EQ(failure("rename_session", R"({"id": "20240309-210500", "name": "  "})"),
            "Give it some kind of name.");
  // Refused renames leave no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "stats.json.tmp"));

  // A save that fails is reported; the change holds in memory while the
  // file keeps what it had.
  const auto file = data_folder() / "stats.json";
  const auto stored = read_text(file);
  // A non-empty folder at stats.json.tmp makes the temporary write fail. stats.json keeps its
  // text, yet history already shows the new name.
  std::filesystem::create_directories(data_folder() / "stats.json.tmp" / "x");
  EXPECT_FALSE(failure("rename_session", R"({"id": "20240309-210500", "name": "Retro"})").empty());
  EXPECT_EQ(read_text(file), stored);
  auto all = ok("history", R"({"range": "all-time"})");
  EXPECT_NE(all.find("Retro"), std::string::npos) << all;
  // With the folder gone, the same rename reaches the disk.
  std::filesystem::remove_all(data_folder() / "stats.json.tmp");

  EXPECT_EQ(ok("rename_session", R"({"id": "20240309-210500", "name": "Retro"})"), "null");
  EXPECT_NE(read_text(file).find("Retro"), std::string::npos);
  EXPECT_EQ(ok("delete_session", R"({"id": "20240309-210500"})"), "null");
  EXPECT_EQ(ok("clear_all_stats"), "null");
  EXPECT_EQ(json::parse_strict(ok("history", R"({"range": "all-time"})"))["sessionsCount"], 0);
}

// --- models --------------------------------------------------------------------------------------

TEST_F(CoreCommands, DeleteModelRemovesOnlyTheModelFile) {
  // Deleting a model that is not there succeeds and creates no models folder. Deleting base
  // removes only its file; the partial download beside it stays.
  setup();
  EXPECT_EQ(ok("delete_model", R"({"size": "tiny"})"), model_rows(false, false, false));
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "models"));

  put_model(data_folder(), settings::ModelSize::Base, true);
  const auto partial =
      model::partial_path(model::model_path(data_folder(), settings::ModelSize::Base));
  std::ofstream(partial) << "half";
  EXPECT_EQ(ok("models"), model_rows(false, true, false));
  EXPECT_EQ(ok("delete_model", R"({"size": "base"})"), model_rows(false, false, false));
  EXPECT_FALSE(
      std::filesystem::exists(model::model_path(data_folder(), settings::ModelSize::Base)));
  EXPECT_TRUE(std::filesystem::exists(partial));

  // A folder in the model's place, empty or not, is not removed as a file.
  const auto blocked = model::model_path(data_folder(), settings::ModelSize::Small);
  // A folder in the model file's place, empty or not, fails with Could not delete and is left
  // standing.
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_EQ(failure("delete_model", R"({"size": "small"})"),
            "Could not delete " + blocked.string());
  EXPECT_TRUE(std::filesystem::exists(blocked / "inside"));
  const auto empty = model::model_path(data_folder(), settings::ModelSize::Tiny);
  std::filesystem::create_directories(empty);
  EXPECT_EQ(failure("delete_model", R"({"size": "tiny"})"), "Could not delete " + empty.string());
  EXPECT_TRUE(std::filesystem::is_directory(empty));
  std::filesystem::remove(empty);

  // A missing size, an unknown one and a wrongly capitalised one each fail on the argument, and
  // the partial file is untouched.
  for (std::string args : {R"({})", R"({"size": "medium"})", R"({"size": "Tiny"})"}) {
    EXPECT_NE(failure("delete_model", args).find("`size`"), std::string::npos) << args;
  }
  EXPECT_TRUE(std::filesystem::exists(partial));
}

// --- the microphone and a session ------------------------------------------------------------

// Loud s16le samples for a pipe source.
// Feeds the pipe until mic_level answers more than 0 or ten seconds pass.
template <typename Level>
float wait_for_level(const std::string& fifo, Level level) {
  // Each pass feeds one block of 1600 loud samples, a tenth of a second at the source's 16 kHz,
  // and then polls. 100 passes with 100 ms sleeps give about ten seconds.
  const auto block = vx::testing::loud_s16_block(1600);
  for (int i = 0; i < 100; ++i) {
    PulseServer::feed_pipe(fifo, block);
    if (float v = level(); v > 0) return v;
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

// With no source, mic_test_start fails and mic_level stays at 0. Stopping brings the level back to
// 0, and a second stop still answers null.
TEST_F(CoreCommands, MicTestShowsTheLevelOfTheChosenDevice) {
  setup();
  EXPECT_EQ(failure("mic_test_start"), "No microphone found. Check your sound settings.");
  EXPECT_EQ(ok("mic_level"), "0.0");

  const auto fifo = server_.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  server_.set_default_source("desk");
  EXPECT_EQ(ok("mic_test_start", R"({"ignored": 1})"), "\"Desk Mic\"");
  EXPECT_EQ(ok("mic_test_start"), "\"Desk Mic\"") << "a running test is kept";
  const float level = wait_for_level(fifo, [&] { return std::stof(ok("mic_level")); });
  EXPECT_GT(level, 0.0f);
  EXPECT_LE(level, 1.0f);
  EXPECT_EQ(ok("mic_test_stop"), "null");
  EXPECT_EQ(ok("mic_level"), "0.0");
  EXPECT_EQ(ok("mic_test_stop"), "null");
}

// Each session test starts with Desk Mic as the default source, a scripted tiny model installed
// and tiny chosen in settings.
class CoreSession : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    // If the base SetUp skipped the test, there is no server to add a source to.
    if (IsSkipped()) return;
    fifo_ = server_.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
    server_.set_default_source("desk");
    setup();
    session::testing::install_scripted_model(data_folder(), settings::ModelSize::Tiny);
    settings::Settings s;
    s.model = settings::ModelSize::Tiny;
    save(s);
  }
  // Stops any running session so its threads end before the app and the server go. The state check
  // covers a test skipped before setup.
  void TearDown() override {
    if (app_.try_state<AppState>()) call("stop_session");
  }
  std::string fifo_;
};

TEST_F(CoreSession, CommandsDuringASession) {
  // The session takes over the running mic test. mic_test_start still names the device, but the
  // test's own capture is empty and the level comes from the session.
  ASSERT_EQ(ok("mic_test_start"), "\"Desk Mic\"");
  auto started = json::parse_strict(ok("start_session", R"({"name": "Standup"})"));
  EXPECT_EQ(started["name"], "Standup");
  EXPECT_EQ(started["device"], "Desk Mic");
  EXPECT_EQ(started["listening"], true);
  EXPECT_EQ(failure("start_session", R"({"name": "Again"})"), "A session is already running.");

  // The session's capture is the one shown; the test it replaced is gone.
  EXPECT_EQ(ok("mic_test_start"), "\"Desk Mic\"");
  {
    // capture is guarded by the mic test's mutex, so it is read under the lock.
    std::lock_guard lock(state().mic_test->mutex);
    EXPECT_FALSE(state().mic_test->capture.has_value());
  }
  EXPECT_GT(wait_for_level(fifo_, [&] { return std::stof(ok("mic_level")); }), 0.0f);

  const auto tiny = model::model_path(data_folder(), settings::ModelSize::Tiny);
  // The model the running session uses cannot be deleted. Another model can, and the answer then
  // shows only tiny installed.
  EXPECT_EQ(failure("delete_model", R"({"size": "tiny"})"),
            "That model is in use by the running session.");
  EXPECT_TRUE(std::filesystem::exists(tiny));
  put_model(data_folder(), settings::ModelSize::Base, true);
  EXPECT_EQ(ok("delete_model", R"({"size": "base"})"), model_rows(true, false, false));

  // Dismissing damn answers with the session snapshot, still listening, with no slips counted.
  auto dismissed = json::parse_strict(ok("dismiss_slip", R"({"phrase": "damn"})"));
  EXPECT_EQ(dismissed["total"], 0);
  EXPECT_EQ(dismissed["listening"], true);
  auto snapshot = json::parse_strict(ok("session_snapshot"));
  EXPECT_EQ(snapshot["name"], "Standup");

  auto stopped = json::parse_strict(ok("stop_session"));
  EXPECT_EQ(stopped["listening"], false);
  EXPECT_EQ(ok("session_snapshot"), "null");
  EXPECT_EQ(failure("stop_session"), "No session is running.");
  EXPECT_EQ(ok("mic_level"), "0.0");
  // With the session over the configured model may go.
  EXPECT_EQ(ok("delete_model", R"({"size": "tiny"})"), model_rows(false, false, false));
  // A short session without a slip is not filed.
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "stats.json"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run slower, so every bound is looser there.
constexpr auto kCommandBound = 6s;
constexpr auto kStartBeyondNormal = 4s;
constexpr auto kStopBound = 600ms;
#else
constexpr auto kCommandBound = 3500ms;  // the 2 s bound, with room for a busy machine
// How much longer than a normal start start_session may take to give up: the
// model's loading and the transcription thread's start are in both, and take
// what the machine's load makes of them.
constexpr auto kStartBeyondNormal = 2500ms;
// Stopping must not wait on a frozen server at all, so its bound is short.
constexpr auto kStopBound = 250ms;
#endif

// Whole milliseconds elapsed since t on the steady clock, with the fraction dropped.
std::chrono::milliseconds ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

// A sound server that stops answering (SIGSTOP) holds no command up for
// longer than its bound, and once it goes on (SIGCONT) everything works as
// before, without a restart: a session starts, beeps and is filed.
TEST_F(CoreSession, AFrozenSoundServerHoldsUpNoCommand) {
  // A quarter-second clip for set_custom_sound, both while the server is frozen and after it
  // resumes.
  const auto tone = home_.path() / "tone.wav";
  write_wav(tone, 4000);
  // One command per freeze: connections left waiting pile up in the server's
  // queue, and once it is full a connection fails at once instead.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"set_custom_sound", R"({"path": ")" + tone.string() + "\"}"},
      {"inputs", "{}"},
      {"readiness", "{}"},
      {"mic_test_start", "{}"},
      {"start_session", R"({"name": "Frozen"})"},
  };
  // The start against the frozen server is bounded against normal starts
  // just before and just after it, the slower of them: most of a start is
  // the model's loading, which the load of a shared machine can make several
  // times longer from one second to the next.
  std::chrono::milliseconds normal{}, frozen_start{};
  // Keeps the slowest normal start in normal and tells whether the session answered listening.
  auto normal_start = [&](const std::string& session) {
    const auto asked = std::chrono::steady_clock::now();
    const auto started = ok("start_session", R"({"name": ")" + session + "\"}");
    normal = std::max(normal, ms_since(asked));
    return json::parse_strict(started)["listening"] == true;
  };
  // For each command: freeze the server, ask, expect the not-answering message, then resume. Every
  // command but start must answer within kCommandBound; the frozen start is only timed here and
  // compared later.
  for (const auto& [name, args] : commands) {
    if (name == "start_session") {
      // A normal start just before the frozen one gives the first time to compare against.
      ASSERT_TRUE(normal_start("Normal"));
      ok("stop_session");  // too short to be filed
    }
    server_.freeze();
    // A beep keeps the beep thread waiting on the server, so that it cannot
    // answer the custom sound in time.
    if (name == "set_custom_sound") {
      EXPECT_EQ(ok("test_sound", R"({"sound": "censor"})"), "null");
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(name, args), "The sound system isn't answering.") << name;
    if (name == "start_session") {
      frozen_start = ms_since(asked);
    } else {
      EXPECT_LT(ms_since(asked), kCommandBound) << name;
    }
    // The next request returns only once the thawed server has worked through the queued ones, so
    // the next freeze starts from a server that has caught up.
    server_.resume();
    server_.default_source();  // answered once the server has caught up
  }
  // The frozen start left no session behind.
  EXPECT_EQ(ok("session_snapshot"), "null");

  // After resuming, the same commands work without a restart.
  EXPECT_EQ(ok("inputs"), R"([{"name":"Desk Mic","isDefault":true}])");
  EXPECT_EQ(ok("set_custom_sound", R"({"path": ")" + tone.string() + "\"}"), "\"tone.wav\"");
  settings::Settings s;
  s.model = settings::ModelSize::Tiny;
  save(s);  // back to the censor tone
  vx::testing::SourceRecorder speakers(server_, vx::testing::monitor_of("speakers"), 48000);
  speakers.start();
  ASSERT_TRUE(normal_start("Thawed"));
  // Only the excess over the slower normal start is bounded, since model loading varies with the
  // machine's load.
  EXPECT_LT(frozen_start - normal, kStartBeyondNormal)
      << "a start against a frozen server took " << frozen_start.count() << " ms, a normal one "
      << normal.count() << " ms";
  const auto block = vx::testing::loud_s16_block(1600);
  std::optional<session::testing::SentEvent> slip;
  // Feeds up to 600 tenth-second blocks, about a minute of audio, waiting 100 ms after each for a
  // slip event.
  for (int i = 0; i < 600 && !slip; ++i) {
    PulseServer::feed_pipe(fifo_, block);
    slip = sink_->wait_for("vx://slip", 100ms);
  }
  ASSERT_TRUE(slip) << ::testing::PrintToString(sink_->lines());
  // Waits for 1.5 seconds of recording beyond what was captured by the time of the slip, then
  // looks for a span above 0.2 as the beep.
  const std::size_t heard_by_slip = speakers.captured();
  ASSERT_TRUE(speakers.wait_for(heard_by_slip + 48000 * 3 / 2, 20s));
  auto recording = speakers.stop();
  EXPECT_TRUE(vx::testing::loud_span(recording.samples, 0.2f)) << "no beep reached the speakers";
  // Stopping waits for no sound server either.
  server_.freeze();
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = json::parse_strict(ok("stop_session"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopBound);
  server_.resume();
  // The test model says its line again in every longer utterance, and a server
  // whose microphone goes on with silence makes one: at least the slip heard.
  EXPECT_GE(stopped["total"].get<int>(), 1);
  // Filed at once; on the disk as soon as it has written the file.
  for (int i = 0; i < 100 && !std::filesystem::exists(data_folder() / "stats.json"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const auto store = stats::load_store(data_folder());
  ASSERT_EQ(store.sessions.size(), 1u);
  // The filed session has one offset for every slip the stop answer counted.
  EXPECT_EQ(store.sessions[0].slip_offsets.size(), stopped["total"].get<std::size_t>());
}

// Without a session dismiss_slip fails, yet the phrase is still added to the user allow list and
// saved. A missing phrase fails on the argument.
TEST_F(CoreSession, DismissSlipWithoutASessionStillAllowsThePhrase) {
  EXPECT_EQ(failure("dismiss_slip", R"({"phrase": "damn"})"), "No session is running.");
  auto view = json::parse_strict(ok("word_list"));
  EXPECT_EQ(view["userAllowed"], json::parse_strict(R"(["damn"])"));
  EXPECT_NE(read_text(data_folder() / "wordlist.json").find("damn"), std::string::npos);
  EXPECT_NE(failure("dismiss_slip").find("`phrase`"), std::string::npos);
}

}  // namespace
}  // namespace vx::app
