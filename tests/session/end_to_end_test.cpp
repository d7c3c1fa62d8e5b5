// The whole road of a slip with real parts: spoken words go into a
// microphone of a private sound server (PulseAudio or PipeWire), the real
// capture, transcription thread (on a generated model that always says
// " well damn it"), pump and beep thread run, the beep is recorded from the
// speakers' monitor, and the session ends up in stats.json.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/input_backend.h"
#include "beep/beep.h"
#include "beep/pulse_output.h"
#include "session/commands.h"
#include "session_fakes.h"
#include "stats/store.h"
#include "support/audio_analysis.h"
#include "support/ci.h"
#include "support/process_info.h"
#include "support/pulse_server.h"

namespace vx::session {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::text_of;
using vx::testing::PulseServer;

constexpr std::uint32_t kRecordRate = 48000;

// Speech made with espeak-ng, as 16 kHz mono 16-bit samples, followed by
// silence long enough for the utterance to end.
std::vector<char> spoken(const std::filesystem::path& folder, const std::string& words) {
  const auto wav = (folder / "speech.wav").string();
  const auto raw = (folder / "speech.raw").string();
  auto said = vx::testing::run_command({"espeak-ng", "-w", wav, words});
  EXPECT_EQ(said.exit_code, 0) << said.output;
  auto converted =
      vx::testing::run_command({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                "signed-integer", "-t", "raw", raw, "pad", "0.3", "2.5"});
  EXPECT_EQ(converted.exit_code, 0) << converted.output;
  std::ifstream in(raw, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void feed(const std::string& fifo, const std::vector<char>& bytes) {
  EXPECT_EQ(vx::testing::PulseServer::feed_pipe(fifo, bytes), bytes.size()) << fifo;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.started()) VX_UNAVAILABLE(server_.skip_reason());
    server_.add_null_sink("speakers", "Speakers");
    server_.set_default_sink("speakers");
    fifo_ = server_.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
    server_.set_default_source("desk");

    auto started = beep::start_beep_thread(beep::make_pulse_audio_system());
    ASSERT_TRUE(std::holds_alternative<beep::BeepHandle>(started))
        << std::get<beep::BeepError>(started).message;
    beep_ = std::get<beep::BeepHandle>(std::move(started));

    testing::install_scripted_model(folder_.path());
    env_.data_folder = folder_.path();
    env_.settings = std::make_shared<SharedSettings>();
    env_.settings->value.model = settings::ModelSize::Tiny;
    env_.store = std::make_shared<stats::GuardedStore>();
    env_.word_lists = std::make_shared<words::WordListState>(words::build_word_set({}));
    env_.beep = beep_.requests();
    env_.input_gain = std::make_shared<std::atomic<std::uint32_t>>(100);
    env_.events = sink_;
    env_.session = std::make_shared<SessionSlot>();
    env_.mic_test = std::make_shared<audio::MicTestSlot>();
    env_.input_backend = audio::system_input_backend();
  }
  void TearDown() override {
    env_.session.reset();  // stops a session a failed check left running
    env_.beep.reset();
    beep_.stop_and_join();
  }

  PulseServer server_;  // first in, last out
  TempFolder folder_;
  std::string fifo_;
  beep::BeepHandle beep_;
  std::shared_ptr<testing::CollectingSink> sink_ = std::make_shared<testing::CollectingSink>();
  SessionEnv env_;
};

TEST_F(EndToEnd, ASpokenSwearIsCountedBeepedShownAndFiled) {
  const auto speech = spoken(folder_.path(), "well damn it");
  ASSERT_GT(speech.size(), 16000u * 2);

  vx::testing::SourceRecorder speakers(server_, vx::testing::monitor_of("speakers"), kRecordRate);
  speakers.start();

  auto answer = start_session(env_, "Standup");
  ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(answer)) << text_of(answer);
  EXPECT_EQ(std::get<SessionSnapshot>(answer).device, "Desk Mic");

  feed(fifo_, speech);

  auto slip = sink_->wait_for("vx://slip", 300s);
  ASSERT_TRUE(slip) << ::testing::PrintToString(sink_->lines());
  const std::size_t heard_by_slip = speakers.captured();
  // Each role on a thread of its own, by now all named.
  const auto names = vx::testing::thread_names();
  for (const char* name : {"vexmoor-mic", "vexmoor-transcr", "vexmoor-pump", "vexmoor-beep"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  EXPECT_EQ(slip->payload, R"({"censored":"d***","tier":"mild","phrase":"damn","total":1,)"
                           R"("top":[{"censored":"d***","count":1}]})");
  EXPECT_EQ(slip->thread, "vexmoor-pump");

  // The utterance ends with the silence after it: its line is committed.
  auto committed = sink_->wait_for("vx://transcript", 300s, [](const std::string& payload) {
    return payload.find("\"committed\":[") != std::string::npos;
  });
  ASSERT_TRUE(committed) << ::testing::PrintToString(sink_->lines());
  // The model says its line once per stretch of audio it hears: when the
  // microphone keeps delivering silence while a busy machine decodes (as
  // PipeWire's does, PulseAudio's pipe stops), the utterance grows and the
  // line may come twice. Every swear shown is counted once, and only once.
  const std::string& line = committed->payload;
  EXPECT_EQ(line.rfind(R"({"interim":[],"committed":[{"text":"well ","tile":false},)"
                       R"({"text":"d***","tile":true},{"text":" it)",
                       0),
            0u)
      << line;
  EXPECT_TRUE(line.ends_with(R"({"text":" it","tile":false}]})")) << line;
  std::uint32_t shown = 0;
  for (auto at = line.find(R"({"text":"d***","tile":true})"); at != std::string::npos;
       at = line.find(R"({"text":"d***","tile":true})", at + 1)) {
    ++shown;
  }
  EXPECT_GE(shown, 1u);

  // The beep: the censor tone of 1 kHz at the default volume.
  ASSERT_TRUE(speakers.wait_for(heard_by_slip + kRecordRate * 3 / 2, 20s));
  auto recording = speakers.stop();
  auto loud = vx::testing::loud_span(recording.samples, 0.2f);
  ASSERT_TRUE(loud) << "no beep reached the speakers";
  std::span<const float> tone(recording.samples.data() + loud->first, loud->length());
  EXPECT_NEAR(vx::testing::steady_frequency(tone, kRecordRate), 1000.0, 5.0);
  EXPECT_NEAR(vx::testing::peak(tone), 0.8f, 0.1f);

  auto stopped = stop_session(env_);
  ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(stopped)) << text_of(stopped);
  const auto& final_figures = std::get<SessionSnapshot>(stopped);
  EXPECT_EQ(final_figures.total, shown);
  EXPECT_EQ(final_figures.name, "Standup");
  EXPECT_FALSE(final_figures.listening);
  EXPECT_EQ(final_figures.vsYesterday, static_cast<std::int64_t>(shown));
  // Filed in memory by the answer; the pump's last word comes once stats.json
  // is written, which on a busy machine may be just after it.
  ASSERT_TRUE(sink_->wait_for("vx://stopped", 60s));
  EXPECT_EQ(sink_->lines().back(), "vx://stopped null");

  const auto store = stats::load_store(folder_.path());
  ASSERT_EQ(store.sessions.size(), 1u);
  const auto& filed = store.sessions[0];
  EXPECT_EQ(filed.name, "Standup");
  EXPECT_EQ(filed.counts, (std::map<std::string, std::uint32_t>{{"damn", shown}}));
  EXPECT_EQ(filed.slip_offsets.size(), shown);
  EXPECT_TRUE(filed.ended.has_value());
}

}  // namespace
}  // namespace vx::session
