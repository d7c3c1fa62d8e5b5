/*
 * Keeps at most one test capture in the slot, and every call holds the slot's mutex for its whole
 * body, so start, stop and level never see a capture that is half made or half gone. The capture's
 * chunks go into a channel whose receiver is dropped at once, so only the capture's level is ever
 * read.
 */
#include "audio/mic_test.h"

#include <utility>

namespace vx::audio {

std::variant<std::string, MicError> mic_test_start(
    MicTestSlot& slot, const std::optional<std::string>& input_device,
    std::shared_ptr<const std::atomic<std::uint32_t>> input_gain,
    std::shared_ptr<InputBackend> backend) {
  std::lock_guard lock(slot.mutex);
  // A second start leaves the running capture as it is and answers with its device.
  if (slot.capture) return slot.capture->device;

  // The test's audio is not wanted: with the receiver gone every chunk is dropped.
  auto [chunks, discarded] = channel::make_channel<AudioChunk>();
  discarded.reset();

  auto started =
      start_mic_thread(input_device, std::move(chunks), std::move(input_gain), std::move(backend));
  if (auto* error = std::get_if<MicError>(&started)) return std::move(*error);
  slot.capture.emplace(std::move(std::get<MicCapture>(started)));
  return slot.capture->device;
}

void mic_test_stop(MicTestSlot& slot) {
  std::lock_guard lock(slot.mutex);
  std::optional<MicCapture> capture = std::exchange(slot.capture, std::nullopt);
  if (capture) stop_mic_capture(std::move(*capture));
}

std::uint32_t mic_test_level(MicTestSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.capture || !slot.capture->level) return 0;
  return slot.capture->level->load(std::memory_order_relaxed);
}

}  // namespace vx::audio
