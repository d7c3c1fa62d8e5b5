/*
 * Exercises PulseServer against a real sound server, whichever VX_SOUND_SERVER names. Each
 * PulseServerTest gets its own server through the fixture member, so the tests cannot see each
 * other's sinks or sources. The tests go through libpulse tools (pactl, pacat), SourceRecorder and
 * a pipe source's FIFO, and check what comes out with the helpers of support/audio_analysis.h. The
 * lifetime test builds its own server in an inner scope so it can check what the destructor leaves
 * behind.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/audio_analysis.h"
#include "support/ci.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

class PulseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that did not start is reported through VX_UNAVAILABLE with the tool's output as its
    // reason.
    if (!server_.started()) VX_UNAVAILABLE(server_.skip_reason());
  }
  PulseServer server_;
};

TEST_F(PulseServerTest, PointsClientsAtThePrivateServer) {
  const char* env = std::getenv("PULSE_SERVER");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env, server_.address());
  // rfind from position 0 checks that the address starts with "unix:".
  EXPECT_EQ(server_.address().rfind("unix:", 0), 0u);
  // It starts without any device of its own.
  EXPECT_EQ(server_.pactl({"list", "short", "sinks"}).output, "");
}

TEST_F(PulseServerTest, NullSinkMonitorRecordsWhatPlays) {
  server_.add_null_sink("speakers", "Desk Speakers");
  // The only sink is expected to become the default without set_default_sink.
  EXPECT_EQ(server_.default_sink(), "speakers");
  EXPECT_NE(server_.pactl({"list", "sinks"}).output.find("Description: Desk Speakers"),
            std::string::npos);

  // The file sits in the server's own folder, so it goes when the server is destroyed.
  const auto file = server_.folder() / "tone.raw";
  {
    auto samples = sine_wave(440.0, 0.3, 48000, 0.5f);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  // Recording starts before pacat plays, so the tone's beginning is not lost.
  SourceRecorder recorder(server_, monitor_of("speakers"), 48000, 1);
  recorder.start();
  auto played = run_command({"pacat", "--server=" + server_.address(), "--device=speakers", "--raw",
                             "--format=float32le", "--rate=48000", "--channels=1", file.string()});
  ASSERT_EQ(played.exit_code, 0) << played.output;
  // This gives the end of the tone time to reach the monitor before stop() ends the capture.
  std::this_thread::sleep_for(200ms);
  auto rec = recorder.stop();
  EXPECT_EQ(rec.rate, 48000u);
  // The tone peaks at 0.5, so a 0.25 threshold marks where it plays and skips the silence around
  // it.
  auto span = loud_span(rec.samples, 0.25f);
  ASSERT_TRUE(span.has_value());
  std::span<const float> heard(rec.samples.data() + span->first, span->length());
  EXPECT_NEAR(steady_frequency(heard, 48000), 440.0, 2.0);
  EXPECT_NEAR(peak(heard), 0.5f, 0.05f);
  // 0.3 s at 48000 Hz is 14400 samples, and the 0.02 s tolerance allows 960 either way.
  EXPECT_NEAR(static_cast<double>(span->length()) / 48000.0, 0.3, 0.02);
}

TEST_F(PulseServerTest, PipeSourceDeliversWrittenSamples) {
  auto path = server_.add_pipe_source("mic", "Test Microphone", 16000, 1, "float32le");
  server_.set_default_source("mic");
  EXPECT_NE(server_.pactl({"list", "sources"}).output.find("Description: Test Microphone"),
            std::string::npos);
  EXPECT_EQ(server_.default_source(), "mic");

  SourceRecorder recorder(server_, "mic", 16000, 1);
  recorder.start();
  // Opening a FIFO for writing blocks until a reader has it open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto samples = sine_wave(300.0, 0.5, 16000, 0.4f);
  const auto bytes = samples.size() * sizeof(float);
  ASSERT_EQ(::write(fd, samples.data(), bytes), static_cast<ssize_t>(bytes));
  ::close(fd);
  // 0.5 s at 16000 Hz is 8000 mono samples, all of which must arrive within 5 s.
  ASSERT_TRUE(recorder.wait_for(samples.size(), 5s));
  auto rec = recorder.stop();
  auto span = loud_span(rec.samples, 0.2f);
  ASSERT_TRUE(span.has_value());
  std::span<const float> heard(rec.samples.data() + span->first, span->length());
  EXPECT_NEAR(steady_frequency(heard, 16000), 300.0, 2.0);
}

TEST_F(PulseServerTest, DefaultSinkFollowsChangesAndUnloads) {
  server_.add_null_sink("first", "First");
  server_.add_null_sink("second", "Second");
  server_.set_default_sink("second");
  EXPECT_EQ(server_.default_sink(), "second");
  server_.unload("second");
  // With the default unloaded, the remaining sink is expected to take over.
  EXPECT_EQ(server_.default_sink(), "first");
  // A module name unloads every instance, so both null sinks go.
  server_.unload("module-null-sink");
  EXPECT_EQ(server_.pactl({"list", "short", "sinks"}).output, "");
  EXPECT_THROW(server_.set_default_sink("second"), std::runtime_error);
}

TEST(PulseServerLifetime, StopsTheServerAndRestoresTheEnvironment) {
  const char* before = std::getenv("PULSE_SERVER");
  const std::string saved = before ? before : "";
  std::string address;
  {
    PulseServer server;
    // The server lives only in this scope, so its destructor has run before the checks below.
    if (!server.started()) VX_UNAVAILABLE(server.skip_reason());
    address = server.address();
  }
  const char* after = std::getenv("PULSE_SERVER");
  EXPECT_EQ(after ? after : "", saved);
  // Nothing answers at the old address any more.
  auto r = run_command({"pactl", "--server=" + address, "info"});
  EXPECT_NE(r.exit_code, 0);
}

}  // namespace
}  // namespace vx::testing
