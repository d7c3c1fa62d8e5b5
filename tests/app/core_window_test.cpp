// The application core in the real window: the automation build driven by
// WebKitWebDriver under a private X server, with a private sound server
// that has a speaker and a microphone fed from the test.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/webdriver.h"
#include "settings/settings.h"
#include "support/ci.h"
#include "support/pulse_server.h"

// From the session tests' helpers.
namespace vx::session::testing {
// Declared here and defined with the session tests, it is used below to put a generated model into
// the data folder under the tiny size.
void install_scripted_model(const std::filesystem::path& data_folder, settings::ModelSize size);
}  // namespace vx::session::testing

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// Speech made with espeak-ng as 16 kHz mono 16-bit samples, then silence
// long enough for the utterance to end.
std::vector<char> spoken(const std::filesystem::path& folder, const std::string& words) {
  // Both files are overwritten on each call; sox pads 0.3 s of silence before the speech and 2.5 s
  // after, which at 16 kHz mono 16-bit is 2.5 × 32000 = 80000 bytes of trailing zeros.
  const auto wav = (folder / "speech.wav").string();
  const auto raw = (folder / "speech.raw").string();
  auto said = run_command({"espeak-ng", "-w", wav, words});
  // EXPECT rather than ASSERT, so a failed command records a failure and the function still
  // returns whatever the raw file holds, possibly nothing.
  EXPECT_EQ(said.exit_code, 0) << said.output;
  auto converted = run_command({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                "signed-integer", "-t", "raw", raw, "pad", "0.3", "2.5"});
  EXPECT_EQ(converted.exit_code, 0) << converted.output;
  std::ifstream in(raw, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every member is static, so one app, X server and sound server serve the whole suite, and each
// test sees the state earlier tests left behind.
class CoreWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempFolder>();
    rig_ = std::make_unique<WindowRig>();
    // On a skip reason the session is never created; SetUp checks the same reason before it
    // touches session_, which is still null.
    if (!rig_->skip_reason().empty()) return;
    // The pipe source becomes the default before the app launches, which is why the inputs check
    // expects exactly one default input named Desk Mic.
    fifo_ = rig_->pulse().add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
    rig_->pulse().set_default_source("desk");

    // The generated model as the tiny model, which the settings choose.
    const auto data = home_->path() / "data" / "com.corvane.vexmoor";
    // The model and settings.json must exist before the session starts, so the app reads tiny as
    // its installed and chosen model.
    std::filesystem::create_directories(data);
    session::testing::install_scripted_model(data, settings::ModelSize::Tiny);
    std::ofstream(data / "settings.json") << R"({"model": "tiny"})";

    session_ =
        std::make_unique<WebDriverSession>(VX_AUTOMATION_BINARY, rig_->environment(home_->path()));
    if (session_->started()) session_->wait_for_page();
  }
  static void TearDownTestSuite() {
    // The app goes first, while its X and sound servers still exist; the folder it used as home is
    // removed last.
    session_.reset();
    rig_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!rig_->skip_reason().empty()) VX_UNAVAILABLE(rig_->skip_reason());
    ASSERT_TRUE(session_->started()) << session_->error();
  }

  static Json post(const std::string& cmd, const Json& args = Json::object()) {
    return post_command(*session_, cmd, args);
  }
  static Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto got = post(cmd, args);
    EXPECT_TRUE(got.contains("ok")) << cmd << ": " << got;
    // When the reply has no ok member, this returns a null Json, so later checks fail instead of
    // throwing.
    return got.value("ok", Json());
  }

  static inline std::unique_ptr<TempFolder> home_;
  static inline std::unique_ptr<WindowRig> rig_;
  static inline std::string fifo_;
  static inline std::unique_ptr<WebDriverSession> session_;
};

TEST_F(CoreWindow, SavingAlwaysOnTopPutsTheWindowOnTop) {
  auto current = ok("get_settings");
  ASSERT_TRUE(current.is_object()) << current;
  EXPECT_EQ(ok("shell:window.is_always_on_top"), false);
  // True first and then false, so the window ends where it started and later tests find it not on
  // top.
  for (bool on_top : {true, false}) {
    auto incoming = current;
    incoming["alwaysOnTop"] = on_top;
    auto saved = ok("save_settings", {{"incoming", incoming}});
    EXPECT_EQ(saved, incoming);
    EXPECT_EQ(ok("shell:window.is_always_on_top"), on_top);
    EXPECT_EQ(ok("get_settings"), saved);
  }
}

TEST_F(CoreWindow, TheSettingsScreenIsFilledFromTheRunningApp) {
  auto sounds = ok("sounds");
  ASSERT_EQ(sounds.size(), 8u) << sounds;
  EXPECT_EQ(sounds[0], Json::parse(R"({"id":"censor","label":"Classic censor",)"
                                   R"("blurb":"The 1 kHz television tone."})"));
  EXPECT_EQ(sounds[7]["id"], "custom");

  auto models = ok("models");
  ASSERT_EQ(models.size(), 3u) << models;
  EXPECT_EQ(models[0]["size"], "tiny");
  EXPECT_EQ(models[0]["installed"], true);
  // Only tiny was installed in SetUpTestSuite, so the second model reports not installed.
  EXPECT_EQ(models[1]["installed"], false);
  EXPECT_EQ(models[2]["approxBytes"], 487600000);

  EXPECT_EQ(ok("readiness"),
            Json::parse(R"({"modelInstalled":true,"model":"tiny","hasMicrophone":true})"));
  EXPECT_EQ(ok("inputs"), Json::parse(R"([{"name":"Desk Mic","isDefault":true}])"));

  // Differs from the earlier "sounds" only in case, so commands are matched case-sensitively.
  auto unknown = post("Sounds");
  EXPECT_TRUE(unknown.contains("error")) << unknown;
  auto bad = post("delete_model", {{"size", "huge"}});
  ASSERT_TRUE(bad.contains("error")) << bad;
  EXPECT_NE(bad["error"].get<std::string>().find("size"), std::string::npos) << bad;
}

TEST_F(CoreWindow, DismissingASlipLowersTheCount) {
  const auto speech = spoken(home_->path(), "well damn it");
  auto started = ok("start_session", {{"name", "Standup"}});
  ASSERT_TRUE(started.is_object()) << started;
  EXPECT_EQ(started["device"], "Desk Mic");
  // feed_pipe reports how many bytes it wrote; the whole clip must reach the pipe for the
  // utterance to end.
  EXPECT_EQ(PulseServer::feed_pipe(fifo_, speech), speech.size());

  Json snapshot;
  // Polls up to 600 × 500 ms = 300 s for the transcription to count one slip.
  for (int i = 0; i < 600; ++i) {
    snapshot = ok("session_snapshot");
    if (snapshot.is_object() && snapshot["total"] == 1) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(snapshot["total"], 1) << snapshot;

  auto dismissed = ok("dismiss_slip", {{"phrase", "damn"}});
  EXPECT_EQ(dismissed["total"], 0) << dismissed;
  EXPECT_EQ(dismissed["top"], Json::array()) << dismissed;
  auto stopped = ok("stop_session");
  EXPECT_EQ(stopped["total"], 0) << stopped;
  EXPECT_EQ(stopped["listening"], false);
  // Dismissing the phrase also adds it to the user's allowed words.
  EXPECT_EQ(ok("word_list")["userAllowed"], Json::parse(R"(["damn"])"));
}

}  // namespace
}  // namespace vx::testing
