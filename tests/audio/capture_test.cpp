// The microphone thread's choices and failures, against a scripted audio system.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "audio/mic_test.h"

namespace vx::audio {
namespace {

// The test's view of one device: a missing name stands for one the system cannot read, input false
// makes supported_inputs answer an empty list, and a missing config leaves the device with neither
// supported inputs nor a default config.
struct FakeDevice {
  std::string id;
  std::optional<std::string> name;
  bool input = true;
  std::optional<InputConfig> config = InputConfig{1, 16000, SampleFormat::F32};
};

// An audio system whose devices, answers and one block of audio are set by the test.
class FakeBackend : public InputBackend {
 public:
  // Left empty, this stands for a device list the system cannot read: devices() answers nothing,
  // and default_input and find find nothing either.
  std::optional<std::vector<FakeDevice>> list;
  // An id that matches no listed device reads the same as having no default.
  std::optional<std::string> default_id;
  bool open_fails = false;
  bool start_fails = false;
  std::vector<std::byte> block;  // delivered once when the stream starts
  // Stays empty when open_input is never reached or open_fails is set, which is why failure cases
  // expect "".
  std::string opened_id;

  // Only id and name pass through; the input flag and config are seen only through
  // supported_inputs and default_config.
  std::optional<std::vector<InputDevice>> devices() override {
    if (!list) return std::nullopt;
    std::vector<InputDevice> out;
    for (const auto& d : *list) out.push_back({d.id, d.name});
    return out;
  }
  std::optional<InputDevice> default_input() override {
    if (!default_id || !list) return std::nullopt;
    for (const auto& d : *list) {
      if (d.id == *default_id) return InputDevice{d.id, d.name};
    }
    return std::nullopt;
  }
  // Three distinct answers: nullopt for an unknown device, an empty list for a device without
  // input or config, else its single config. The "same name twice" case relies on the empty list
  // to skip "m".
  std::optional<std::vector<InputConfig>> supported_inputs(const InputDevice& device) override {
    const FakeDevice* d = find(device);
    if (!d) return std::nullopt;
    if (!d->input || !d->config) return std::vector<InputConfig>{};
    return std::vector<InputConfig>{*d->config};
  }
  // Unlike supported_inputs, this answers the config even when input is false.
  std::optional<InputConfig> default_config(const InputDevice& device) override {
    const FakeDevice* d = find(device);
    return d ? d->config : std::nullopt;
  }
  // The requested config and the error callback are ignored; the stream gets its own copy of block
  // and of start_fails as they are at this call.
  std::unique_ptr<InputStream> open_input(const InputDevice& device, const InputConfig&,
                                          BlockCallback on_block, StreamErrorCallback) override {
    if (open_fails) return nullptr;
    opened_id = device.id;
    return std::make_unique<Stream>(std::move(on_block), block, start_fails);
  }

 private:
  struct Stream : InputStream {
    Stream(BlockCallback cb, std::vector<std::byte> bytes, bool fails)
        : on_block(std::move(cb)), data(std::move(bytes)), start_fails(fails) {}
    // The block reaches the callback inside start itself, on the caller's thread, so it has been
    // delivered by the time start returns true.
    bool start() override {
      if (start_fails) return false;
      if (!data.empty()) on_block(data);
      return true;
    }
    BlockCallback on_block;
    std::vector<std::byte> data;
    bool start_fails;
  };
  // Linear search by id; the pointer refers into list and is only good until list is assigned
  // again.
  const FakeDevice* find(const InputDevice& device) const {
    if (!list) return nullptr;
    for (const auto& d : *list) {
      if (d.id == device.id) return &d;
    }
    return nullptr;
  }
};

// Copies the samples' bytes in native byte order: two floats become 8 bytes.
template <typename T>
std::vector<std::byte> bytes_of(std::vector<T> samples) {
  std::vector<std::byte> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The receiver is kept so tests can read the chunks produced and see the channel disconnect.
struct Started {
  std::variant<MicCapture, MicError> result;
  channel::Receiver<AudioChunk> chunks;
};

// Gain is fixed at 100. Every expected level in these tests matches the largest sample magnitude
// with full scale as 1000: 0.5 gives 500, 0.3 gives 300.
Started start(std::shared_ptr<FakeBackend> backend, std::optional<std::string> name) {
  auto [tx, rx] = channel::make_channel<AudioChunk>();
  auto gain = std::make_shared<std::atomic<std::uint32_t>>(100);
  return {start_mic_thread(std::move(name), std::move(tx), gain, std::move(backend)),
          std::move(rx)};
}

// Flattens both outcomes into one string so a case table can compare successes and failures alike;
// errors carry an "error: " prefix.
std::string device_of(const Started& s) {
  if (auto* e = std::get_if<MicError>(&s.result)) return "error: " + e->message;
  return std::get<MicCapture>(s.result).device;
}

TEST(MicThread, ChoosesTheDevice) {
  struct Case {
    const char* name;
    std::optional<std::vector<FakeDevice>> devices;
    std::optional<std::string> default_id;
    std::optional<std::string> wanted;
    std::string answer;
    std::string opened;
  } cases[] = {
      {"no name: the default", std::vector<FakeDevice>{{"a", "Desk"}, {"b", "USB"}}, "b",
       std::nullopt, "USB", "b"},
      {"named device", std::vector<FakeDevice>{{"a", "Desk"}, {"b", "USB"}}, "b", "Desk", "Desk",
       "a"},
      {"name gone: the default", std::vector<FakeDevice>{{"a", "Desk"}, {"b", "USB"}}, "a",
       "Headset", "Desk", "a"},
      {"same name twice: the first with input",
       std::vector<FakeDevice>{{"m", "Twin", false}, {"t1", "Twin"}, {"t2", "Twin"}}, "t2", "Twin",
       "Twin", "t1"},
      {"names compared byte for byte", std::vector<FakeDevice>{{"a", "desk"}, {"b", "USB"}}, "b",
       "Desk", "USB", "b"},
      {"a device without a name is skipped",
       std::vector<FakeDevice>{{"a", std::nullopt}, {"b", "USB"}}, "b", "Unknown input", "USB",
       "b"},
      {"unreadable name of the default", std::vector<FakeDevice>{{"a", std::nullopt}}, "a",
       std::nullopt, "Unknown input", "a"},
      {"no default", std::vector<FakeDevice>{{"a", "Desk"}}, std::nullopt, std::nullopt,
       "error: No microphone found. Check your sound settings.", ""},
      {"list unreadable, no default", std::nullopt, std::nullopt, "Desk",
       "error: No microphone found. Check your sound settings.", ""},
  };
  // A fresh backend per case keeps opened_id from a previous case out of the comparison. Trace of
  // "name gone": "Headset" matches nothing, so the default "a" is opened and its name "Desk"
  // answered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeBackend>();
    backend->list = c.devices;
    backend->default_id = c.default_id;
    auto s = start(backend, c.wanted);
    EXPECT_EQ(device_of(s), c.answer);
    EXPECT_EQ(backend->opened_id, c.opened);
  }
}

TEST(MicThread, FailuresAnswerTheirMessage) {
  const auto with = [](SampleFormat f) { return InputConfig{1, 16000, f}; };
  struct Case {
    std::optional<InputConfig> config;
    bool open_fails, start_fails;
    std::string answer;
  } cases[] = {
      {std::nullopt, false, false, "error: Microphone reported no usable input format"},
      {with(SampleFormat::I8), false, false, "error: Unsupported microphone sample format: I8"},
      {with(SampleFormat::U32), false, false, "error: Unsupported microphone sample format: U32"},
      {with(SampleFormat::F64), false, false, "error: Unsupported microphone sample format: F64"},
      {with(SampleFormat::F32), true, false, "error: Could not open the microphone"},
      {with(SampleFormat::I16), false, true, "error: Could not start the microphone"},
  };
  // A missing config makes supported_inputs empty and default_config empty, giving the "no usable
  // input format" answer; the start failure uses I16 so that an accepted format reaches start.
  for (const auto& c : cases) {
    auto backend = std::make_shared<FakeBackend>();
    backend->list = std::vector<FakeDevice>{{"a", "Desk", true, c.config}};
    backend->default_id = "a";
    backend->open_fails = c.open_fails;
    backend->start_fails = c.start_fails;
    EXPECT_EQ(device_of(start(backend, std::nullopt)), c.answer);
  }
}

TEST(MicThread, EachFormatReachesItsCallback) {
  struct Case {
    SampleFormat format;
    std::vector<std::byte> block;
    std::uint32_t level;
  } cases[] = {
      {SampleFormat::F32, bytes_of<float>({0.25f, -0.5f}), 500},
      {SampleFormat::I16, bytes_of<std::int16_t>({16384, 0}), 500},
      // The middle of the unsigned range is silence; 0 is the bottom.
      {SampleFormat::U16, bytes_of<std::uint16_t>({32768, 0}), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sample_format_name(c.format));
    auto backend = std::make_shared<FakeBackend>();
    // One channel at the stated rate, so the chunk size depends only on the two frames in the
    // block.
    backend->list = std::vector<FakeDevice>{{"a", "Desk", true, InputConfig{1, 16000, c.format}}};
    backend->default_id = "a";
    backend->block = c.block;
    auto s = start(backend, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<MicCapture>(s.result)) << device_of(s);
    auto& capture = std::get<MicCapture>(s.result);
    // I16 16384 is half of 32768, giving 500; U16 0 is the bottom of the range, a full-scale
    // swing, giving 1000.
    EXPECT_EQ(capture.level->load(), c.level);
    channel::RecvStatus status;
    auto chunk = s.chunks.try_recv(&status);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 2u);  // at 16 kHz one out per frame in, one frame late
  }
}

TEST(MicThread, StopEndsTheThreadAndReleasesTheStream) {
  auto backend = std::make_shared<FakeBackend>();
  backend->list = std::vector<FakeDevice>{{"a", "Desk"}};
  backend->default_id = "a";
  auto s = start(backend, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<MicCapture>(s.result));
  // The stop flag is copied out before the capture is moved away, so it can still be checked
  // afterwards.
  auto stop = std::get<MicCapture>(s.result).stop;
  stop_mic_capture(std::move(std::get<MicCapture>(s.result)));
  EXPECT_TRUE(stop->load());
  // With the stream dropped the chain's sender is gone.
  channel::RecvStatus status;
  // Disconnected rather than empty shows the sender was destroyed, not merely idle.
  EXPECT_FALSE(s.chunks.try_recv(&status));
  EXPECT_EQ(status, channel::RecvStatus::Disconnected);

  // A capture whose thread was already joined is released at once.
  auto again = start(backend, std::nullopt);
  auto& capture = std::get<MicCapture>(again.result);
  capture.stop->store(true);
  capture.thread.join();
  stop_mic_capture(std::move(capture));
}

TEST(MicTest, StartsOnceAndStopsCleanly) {
  auto backend = std::make_shared<FakeBackend>();
  backend->list = std::vector<FakeDevice>{{"a", "Desk"}, {"b", "USB"}};
  backend->default_id = "a";
  backend->block = bytes_of<float>({0.3f});
  auto gain = std::make_shared<std::atomic<std::uint32_t>>(100);
  MicTestSlot slot;

  // Called on an empty slot, and the level of an empty slot reads 0.
  mic_test_stop(slot);  // nothing running: nothing happens
  EXPECT_EQ(mic_test_level(slot), 0u);

  auto first = mic_test_start(slot, std::string("USB"), gain, backend);
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "USB");
  // Kept to show below that the second start reuses this thread instead of starting another.
  const auto thread_id = slot.capture->thread.get_id();
  // The single block 0.3 at gain 100 gives 300.
  EXPECT_EQ(mic_test_level(slot), 300u);

  // A second start answers the same name and keeps the running capture, even
  // when the setting changed meanwhile.
  auto second = mic_test_start(slot, std::string("Desk"), gain, backend);
  EXPECT_EQ(std::get<std::string>(second), "USB");
  EXPECT_EQ(slot.capture->thread.get_id(), thread_id);

  mic_test_stop(slot);
  EXPECT_FALSE(slot.capture);
  EXPECT_EQ(mic_test_level(slot), 0u);

  // Without a default and with no name asked for, no device can be chosen; the failed start leaves
  // the slot empty.
  backend->default_id.reset();
  auto failed = mic_test_start(slot, std::nullopt, gain, backend);
  ASSERT_TRUE(std::holds_alternative<MicError>(failed));
  EXPECT_EQ(std::get<MicError>(failed).message, "No microphone found. Check your sound settings.");
  EXPECT_FALSE(slot.capture);
}

TEST(MicThread, StreamErrorsGoToStandardError) {
  ::testing::internal::CaptureStderr();
  // The message is written with the "[audio] input stream error: " prefix and a trailing newline,
  // and nothing else.
  on_input_error("Connection terminated");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] input stream error: Connection terminated\n");
}

}  // namespace
}  // namespace vx::audio
