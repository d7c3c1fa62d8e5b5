// Capture against a private sound server (PulseAudio or PipeWire) whose
// microphones are pipe sources fed by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio/capture.h"
#include "audio/mic_test.h"
#include "audio/pulse_backend.h"
#include "support/audio_analysis.h"
#include "support/ci.h"
#include "support/pulse_server.h"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using vx::testing::PulseServer;

// Raw samples in a PulseAudio sample format, from floats in [-1, 1].
std::vector<char> encode(const std::vector<float>& samples, const std::string& format) {
  std::vector<char> out;
  auto append = [&](const auto& v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  };
  for (float x : samples) {
    if (format == "float32le") {
      append(x);
    } else if (format == "s16le") {
      append(static_cast<std::int16_t>(std::lround(x * 32767.0f)));
    } else if (format == "u8") {
      append(static_cast<std::uint8_t>(std::lround(x * 127.0f + 128.0f)));
    } else {
      ADD_FAILURE() << "no encoder for " << format;
    }
  }
  return out;
}

void feed(const std::string& fifo, const std::vector<char>& bytes) {
  ASSERT_EQ(vx::testing::PulseServer::feed_pipe(fifo, bytes), bytes.size()) << fifo;
}

// What a capture delivered for something written into a pipe microphone.
// PulseAudio's pipe source delivers nothing while nobody writes, PipeWire's
// delivers silence; the silence before and after the sound (down to the fading
// tail of the capture's filter) is left out so that both give what was written.
bool audible(float x) {
  return std::abs(x) > 1e-6f;
}

struct Collected {
  std::vector<float> samples;
  std::uint32_t peak_level = 0;  // the highest level the capture showed meanwhile
};

// Gathers chunks until `wanted` samples of sound came (or nothing more does),
// then whatever trails for a moment.
Collected collect(channel::Receiver<AudioChunk>& rx, std::size_t wanted,
                  const std::atomic<std::uint32_t>* level = nullptr) {
  Collected got;
  auto take = [&](const AudioChunk& chunk) {
    auto from = chunk.begin();
    if (got.samples.empty()) from = std::find_if(from, chunk.end(), audible);
    got.samples.insert(got.samples.end(), from, chunk.end());
    if (level) got.peak_level = std::max(got.peak_level, level->load());
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  channel::RecvStatus status;
  while (got.samples.size() < wanted && std::chrono::steady_clock::now() < give_up) {
    auto chunk = rx.recv_timeout(3s, &status);
    if (!chunk) break;
    EXPECT_FALSE(chunk->empty());
    take(*chunk);
  }
  const auto trail_end = std::chrono::steady_clock::now() + 300ms;
  for (auto now = std::chrono::steady_clock::now(); now < trail_end;
       now = std::chrono::steady_clock::now()) {
    auto chunk = rx.recv_timeout(
        std::chrono::duration_cast<std::chrono::milliseconds>(trail_end - now), &status);
    if (!chunk) break;
    take(*chunk);
  }
  while (!got.samples.empty() && !audible(got.samples.back())) got.samples.pop_back();
  return got;
}

// Lets the capture run on for `span`, dropping what it delivers.
void drain(channel::Receiver<AudioChunk>& rx, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  channel::RecvStatus status;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    static_cast<void>(
        rx.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(end - now), &status));
  }
}

std::vector<float> interleave(const std::vector<float>& mono, std::uint32_t channels) {
  std::vector<float> out;
  for (float x : mono) out.insert(out.end(), channels, x);
  return out;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.started()) VX_UNAVAILABLE(server_.skip_reason());
  }

  struct Running {
    std::variant<MicCapture, MicError> result;
    channel::Receiver<AudioChunk> chunks;
    std::string device() const {
      if (auto* e = std::get_if<MicError>(&result)) return "error: " + e->message;
      return std::get<MicCapture>(result).device;
    }
    MicCapture& capture() { return std::get<MicCapture>(result); }
  };
  Running start(std::optional<std::string> name) {
    auto [tx, rx] = channel::make_channel<AudioChunk>();
    return {start_mic_thread(std::move(name), std::move(tx), gain_), std::move(rx)};
  }
  // The recording streams of the capture (the server's own helpers left out).
  std::size_t source_outputs() {
    const auto out = server_.pactl({"list", "source-outputs"}).output;
    std::size_t count = 0;
    for (auto at = out.find("application.name = \"Vexmoor\""); at != std::string::npos;
         at = out.find("application.name = \"Vexmoor\"", at + 1)) {
      ++count;
    }
    return count;
  }

  PulseServer server_;
  std::shared_ptr<std::atomic<std::uint32_t>> gain_ =
      std::make_shared<std::atomic<std::uint32_t>>(100);
};

TEST_F(PulseCapture, DevicesAreSourcesWithoutMonitors) {
  server_.add_null_sink("speakers", "Speakers");
  server_.add_pipe_source("desk", "Desk Mic", 48000, 2, "float32le");
  server_.add_pipe_source("usb", "USB Mic", 44100, 1, "s16le");
  server_.add_pipe_source("old", "Old Mic", 22050, 1, "u8");
  auto backend = make_pulse_input_backend();

  auto devices = backend->devices();
  ASSERT_TRUE(devices);
  std::vector<std::string> inputs;
  for (const auto& d : *devices) {
    if (device_has_input(*backend, d)) inputs.push_back(d.name.value_or("?"));
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"Desk Mic", "USB Mic", "Old Mic"}));
  EXPECT_EQ(devices->size(), 4u);  // the monitor is listed, but offers no input

  struct Case {
    std::string source;
    InputConfig config;
  } cases[] = {
      {"desk", {2, 48000, SampleFormat::F32}},
      {"usb", {1, 44100, SampleFormat::I16}},
      // Other formats are converted to float by the server.
      {"old", {1, 22050, SampleFormat::F32}},
  };
  for (const auto& c : cases) {
    server_.set_default_source(c.source);
    auto device = backend->default_input();
    ASSERT_TRUE(device) << c.source;
    auto config = backend->default_config(*device);
    ASSERT_TRUE(config) << c.source;
    EXPECT_EQ(config->channels, c.config.channels) << c.source;
    EXPECT_EQ(config->rate, c.config.rate) << c.source;
    EXPECT_EQ(config->format, c.config.format) << c.source;
  }

  // A monitor as the default source means no default input.
  server_.set_default_source(testing::monitor_of("speakers"));
  EXPECT_FALSE(backend->default_input());
}

TEST_F(PulseCapture, ToneArrivesAs16kHzMonoWithItsFrequencyAndLevel) {
  struct Case {
    std::string format;
    std::uint32_t rate, channels;
  } cases[] = {
      {"float32le", 48000, 2},
      {"s16le", 44100, 1},
      {"u8", 22050, 1},
      {"float32le", 16000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    const std::string name = "mic" + std::to_string(c.rate);
    const auto fifo = server_.add_pipe_source(name, "Tone Mic", c.rate, c.channels, c.format);
    server_.set_default_source(name);
    auto run = start(std::nullopt);
    ASSERT_EQ(run.device(), "Tone Mic");

    const auto tone = vx::testing::sine_wave(440.0, 1.0, c.rate, 0.5f);
    feed(fifo, encode(interleave(tone, c.channels), c.format));
    const auto collected = collect(run.chunks, 16000, run.capture().level.get());
    const auto& got = collected.samples;
    // One second in, 16,000 samples out (give or take the last block, and one
    // period that a busy PipeWire may drop); a wrong rate is off by thousands.
    EXPECT_NEAR(static_cast<double>(got.size()), 16000.0, 750.0);
    for (float x : got) ASSERT_TRUE(x >= -1.0f && x <= 1.0f);
    const std::span<const float> middle(got.data() + 2000, 12000);
    EXPECT_NEAR(vx::testing::steady_frequency(middle, 16000), 440.0, 3.0);
    EXPECT_NEAR(vx::testing::steady_amplitude(middle, 16000, 440.0), 0.5, 0.03);
    // The level shows the tone's peak, 500: not its mean or RMS (354), nor full
    // scale. A busy PipeWire drops a period now and then, and its resampler
    // rings at the gap, above the tone's peak (563 seen on 2 loaded processors).
    EXPECT_GE(collected.peak_level, 440u);
    EXPECT_LE(collected.peak_level, 650u);

    // Silence brings the level down.
    feed(fifo, encode(std::vector<float>(c.rate / 5 * c.channels, 0.0f), c.format));
    drain(run.chunks, 500ms);
    EXPECT_LE(run.capture().level->load(), 5u);

    stop_mic_capture(std::move(run.capture()));
    server_.unload(name);
  }
}

TEST_F(PulseCapture, SpeechComesThroughLikeAResampledCopy) {
  const auto folder = server_.folder();
  const auto wav = (folder / "speech.wav").string();
  const auto in48 = (folder / "speech48.f32").string();
  const auto ref16 = (folder / "speech16.f32").string();
  ASSERT_EQ(vx::testing::run_command(
                {"espeak-ng", "-w", wav, "Testing one two three. Can you hear me clearly?"})
                .exit_code,
            0);
  for (const auto& [out, rate] : {std::pair{in48, "48000"}, std::pair{ref16, "16000"}}) {
    auto r = vx::testing::run_command(
        {"sox", wav, "-r", rate, "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", out});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  auto read_floats = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
  };
  const auto input = read_floats(in48);
  auto reference = read_floats(ref16);
  // The speech without the silence espeak-ng leaves around it, as collect() gives it.
  while (!reference.empty() && std::abs(reference.back()) < 1e-4f) reference.pop_back();
  reference.erase(reference.begin(), std::find_if(reference.begin(), reference.end(), audible));
  ASSERT_GT(reference.size(), 16000u);

  const auto fifo = server_.add_pipe_source("mic", "Speech Mic", 48000, 1, "float32le");
  auto run = start(std::nullopt);
  ASSERT_EQ(run.device(), "Speech Mic");
  feed(fifo, encode(input, "float32le"));
  const auto got = collect(run.chunks, reference.size()).samples;
  ASSERT_GE(got.size() + 400, reference.size());

  // The same speech: as loud, and lined up with a resampled copy to within a
  // sample once both are taken from the first word (PipeWire's pipe
  // microphone delivers silence before it, PulseAudio's does not).
  auto onset = [](const std::vector<float>& v) {
    return static_cast<long>(
        std::find_if(v.begin(), v.end(), [](float x) { return std::abs(x) > 0.02f; }) - v.begin());
  };
  const long shift = onset(got) - onset(reference);
  // got[i] lines up with reference[i - shift]; both are compared where both hold samples.
  const long first_l = std::max(0L, shift) + 8;
  const long end_l =
      std::min(static_cast<long>(got.size()), static_cast<long>(reference.size()) + shift) - 8;
  ASSERT_GT(end_l, first_l + 16000);
  const auto first = static_cast<std::size_t>(first_l);
  const auto n = static_cast<std::size_t>(end_l);
  auto ref_at = [&](std::size_t i, int lag) {
    return reference[static_cast<std::size_t>(static_cast<long>(i) - shift + lag)];
  };
  double got_sq = 0, ref_sq = 0;
  for (std::size_t i = first; i < n; ++i) {
    got_sq += static_cast<double>(got[i]) * got[i];
    ref_sq += static_cast<double>(ref_at(i, 0)) * ref_at(i, 0);
  }
  EXPECT_NEAR(std::sqrt(got_sq / ref_sq), 1.0, 0.1);
  double best = -1.0;
  for (int lag = -4; lag <= 4; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = first; i < n; ++i) {
      const double x = got[i], y = ref_at(i, lag);
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.9);
}

TEST_F(PulseCapture, NamedDeviceOrTheDefault) {
  server_.add_null_sink("speakers", "Speakers");
  const auto desk = server_.add_pipe_source("desk", "Desk Mic", 16000, 1, "float32le");
  const auto usb = server_.add_pipe_source("usb", "USB Mic", 16000, 1, "float32le");
  server_.set_default_source("desk");
  struct Case {
    std::optional<std::string> wanted;
    std::string answer;
    std::string fifo;
  } cases[] = {
      {std::nullopt, "Desk Mic", desk},
      {"USB Mic", "USB Mic", usb},
      {"Gone Mic", "Desk Mic", desk},
      // A monitor is not a microphone even when named.
      {"Monitor of Speakers", "Desk Mic", desk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted.value_or("(none)"));
    auto run = start(c.wanted);
    ASSERT_EQ(run.device(), c.answer);
    // The audio really comes from that device.
    feed(c.fifo, encode(vx::testing::sine_wave(300.0, 0.2, 16000, 0.4f), "float32le"));
    EXPECT_NEAR(static_cast<double>(collect(run.chunks, 3200).samples.size()), 3200.0, 400.0);
    stop_mic_capture(std::move(run.capture()));
  }
}

TEST_F(PulseCapture, NoMicrophoneIsAnError) {
  EXPECT_EQ(start(std::nullopt).device(), "error: No microphone found. Check your sound settings.");
  // Only a speaker: its monitor is no microphone either.
  server_.add_null_sink("speakers", "Speakers");
  EXPECT_EQ(start("Monitor of Speakers").device(),
            "error: No microphone found. Check your sound settings.");
}

TEST_F(PulseCapture, StopReleasesTheStream) {
  server_.add_pipe_source("mic", "Desk Mic", 16000, 1, "float32le");
  auto run = start(std::nullopt);
  ASSERT_EQ(run.device(), "Desk Mic");
  EXPECT_EQ(source_outputs(), 1u);
  stop_mic_capture(std::move(run.capture()));
  // The thread has ended and dropped the stream: its sender is gone.
  channel::RecvStatus status;
  while (run.chunks.try_recv(&status)) {
  }
  EXPECT_EQ(status, channel::RecvStatus::Disconnected);
  for (int i = 0; i < 100 && source_outputs() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source_outputs(), 0u);
}

TEST_F(PulseCapture, LostDeviceIsReportedAndTheCaptureStays) {
  server_.add_null_sink("speakers", "Speakers");
  server_.add_pipe_source("mic", "Desk Mic", 16000, 1, "float32le");
  server_.set_default_source("mic");
  auto run = start(std::nullopt);
  ASSERT_EQ(run.device(), "Desk Mic");
  ::testing::internal::CaptureStderr();
  server_.unload("mic");
  // The server ends the stream with its source; the callback reports it.
  for (int i = 0; i < 100 && source_outputs() != 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[audio] input stream error: ", 0), 0u) << err;
  // The stream was not moved to what is left, the speakers' monitor: what
  // plays now never reaches the session.
  EXPECT_EQ(source_outputs(), 0u);
  channel::RecvStatus status;
  while (run.chunks.try_recv(&status)) {
  }
  const auto tone = server_.folder() / "tone.raw";
  {
    const auto samples = vx::testing::sine_wave(440.0, 0.3, 48000, 0.5f);
    std::ofstream out(tone, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  auto played = vx::testing::run_command({"pacat", "--server=" + server_.address(),
                                          "--device=speakers", "--raw", "--format=float32le",
                                          "--rate=48000", "--channels=1", tone.string()});
  ASSERT_EQ(played.exit_code, 0) << played.output;
  EXPECT_FALSE(run.chunks.recv_timeout(300ms, &status));
  EXPECT_TRUE(run.capture().thread.joinable());
  stop_mic_capture(std::move(run.capture()));
}

TEST_F(PulseCapture, MicTestRunsOneCapture) {
  server_.add_pipe_source("desk", "Desk Mic", 16000, 1, "float32le");
  server_.set_default_source("desk");
  MicTestSlot slot;
  auto first = mic_test_start(slot, std::string("Gone Mic"), gain_);
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "Desk Mic");
  auto second = mic_test_start(slot, std::string("Gone Mic"), gain_);
  EXPECT_EQ(std::get<std::string>(second), "Desk Mic");
  EXPECT_EQ(source_outputs(), 1u);
  mic_test_stop(slot);
  EXPECT_EQ(mic_test_level(slot), 0u);
  for (int i = 0; i < 100 && source_outputs() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source_outputs(), 0u);
}

}  // namespace
}  // namespace vx::audio
