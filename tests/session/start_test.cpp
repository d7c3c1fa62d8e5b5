// start_session and stop_session with their real threads: the model from the
// data folder, a transcription thread, a (silent) microphone and the pump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/mic_test.h"
#include "json/json.h"
#include "model/model.h"
#include "session/commands.h"
#include "session_fakes.h"
#include "stats/store.h"

namespace vx::session {
namespace {

using namespace std::chrono_literals;
using testing::SilentInput;
using testing::TempFolder;
using testing::TestEnv;
using testing::text_of;

class StartSession : public ::testing::Test {
 protected:
  void start_mic_test() {
    auto started = audio::mic_test_start(*t_.env.mic_test, std::nullopt, t_.env.input_gain,
                                         t_.env.input_backend);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
  }
  bool mic_test_running() {
    std::lock_guard lock(t_.env.mic_test->mutex);
    return t_.env.mic_test->capture.has_value();
  }
  bool slot_empty() {
    std::lock_guard lock(t_.env.session->mutex);
    return !t_.env.session->live;
  }

  TempFolder folder_;
  TestEnv t_{folder_.path()};
};

TEST_F(StartSession, WithoutAModelStopsTheMicrophoneTestAndFails) {
  start_mic_test();
  EXPECT_EQ(text_of(start_session(t_.env, "Morning")),
            "error: The speech model isn't downloaded yet \u2014 get it in Settings.");
  EXPECT_FALSE(mic_test_running());
  EXPECT_TRUE(slot_empty());
}

TEST_F(StartSession, AModelFileThatDoesNotLoadFails) {
  testing::install_invalid_model(folder_.path());
  EXPECT_EQ(text_of(start_session(t_.env, "Morning")),
            "error: Could not load the speech model at " +
                model::model_path(folder_.path(), settings::ModelSize::Tiny).string() +
                ". Re-download it in Settings.");
  EXPECT_TRUE(slot_empty());
}

TEST_F(StartSession, WithoutAMicrophoneFailsWithItsMessage) {
  testing::install_scripted_model(folder_.path());
  t_.env.input_backend = std::make_shared<SilentInput>(false);
  EXPECT_EQ(text_of(start_session(t_.env, "Morning")),
            "error: No microphone found. Check your sound settings.");
  EXPECT_TRUE(slot_empty());
  // Nothing was started that holds on: a new try works.
  t_.env.input_backend = std::make_shared<SilentInput>();
  EXPECT_TRUE(std::holds_alternative<SessionSnapshot>(start_session(t_.env, "Morning")));
}

TEST_F(StartSession, StartsStopsAndRefusesASecondStart) {
  testing::install_scripted_model(folder_.path());
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"  Morning call  ", "Morning call"},
      {"   ", "9:05 PM session"},
      {"\u3000Evening\t\n", "Evening"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(start_session(t_.env, c.name)),
              R"({"name":")" + c.shown +
                  R"(","elapsedSecs":0,"total":0,"top":[],"listening":true,"device":"Desk Mic",)"
                  R"("level":0.0,"vsYesterday":0})");
    {
      std::lock_guard lock(t_.env.session->mutex);
      ASSERT_TRUE(t_.env.session->live);
      const auto& s = t_.env.session->live->record->session;
      EXPECT_EQ(s.id, "20260309-210500");
      EXPECT_EQ(s.started, stats::local_datetime(t_.env.wall_clock()));
    }

    // A second start changes nothing, not even a microphone test.
    start_mic_test();
    EXPECT_EQ(text_of(start_session(t_.env, "again")), "error: A session is already running.");
    EXPECT_TRUE(mic_test_running());
    audio::mic_test_stop(*t_.env.mic_test);

    t_.clock->advance(3s);
    EXPECT_EQ(text_of(stop_session(t_.env)),
              R"({"name":")" + c.shown +
                  R"(","elapsedSecs":3,"total":0,"top":[],"listening":false,"device":"",)"
                  R"("level":0.0,"vsYesterday":0})");
    EXPECT_TRUE(slot_empty());
    auto stopped = t_.sink->events();
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back(), (testing::SentEvent{"vx://stopped", "null", "vexmoor-pump"}));
  }
  // Too short and without a slip: nothing filed.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / stats::kStatsFileName));
  EXPECT_EQ(text_of(stop_session(t_.env)), "error: No session is running.");
}

}  // namespace
}  // namespace vx::session
