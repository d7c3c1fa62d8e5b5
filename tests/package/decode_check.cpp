// Decodes a model file the way the program does (its kernel loading, model
// loading and decoder) and prints what it decoded:
//   vx-decode-check MODEL [MILLISECONDS]
// Output: "kernels: <variant>" then "text: <decoded text>". Exit code 0 when
// it decoded, 101 when no kernels run on this processor (as the program), 1
// when the model did not load or decode.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/decoder.h"
#include "transcribe/kernels.h"
#include "transcribe/speech.h"
#include "transcribe/transcriber.h"

namespace {

// A square wave at 8 kHz, as the transcription tests feed.
std::vector<float> tone(std::size_t milliseconds) {
  std::vector<float> s(milliseconds * 16);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? -0.3f : 0.3f;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t milliseconds = 1000;
  bool usable = argc == 2 || argc == 3;
  if (argc == 3) {
    std::string_view arg = argv[2];
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), milliseconds);
    usable = ec == std::errc() && end == arg.data() + arg.size() && milliseconds > 0;
  }
  if (!usable) {
    std::fprintf(stderr, "usage: vx-decode-check MODEL [MILLISECONDS]\n");
    return 2;
  }
  using namespace vx::transcribe;
  const auto& kernels = load_cpu_kernels();
  if (kernels.variant.empty()) {
    std::fprintf(stderr, "vx-decode-check: %s\n", kernels.problem.c_str());
    return 101;
  }
  std::printf("kernels: %s\n", kernels.variant.c_str());
  std::fflush(stdout);

  auto decoder = WhisperDecoder::create(share_speech_context(new_speech_context(argv[1])));
  if (!decoder) {
    std::fprintf(stderr, "vx-decode-check: %s does not load as a model\n", argv[1]);
    return 1;
  }
  // One thread: under an emulated processor, a second one only spins. The
  // reduced audio context of a warm session (a quarter of the encoder's work
  // at the full one, which emulation makes slow).
  const auto audio_ctx = audio_context_for(true, 1.0, std::chrono::milliseconds(milliseconds));
  const auto texts = decoder->decode(tone(milliseconds), 1, audio_ctx, StopDeadline{});
  if (!texts) {
    std::fprintf(stderr, "vx-decode-check: the decode failed\n");
    return 1;
  }
  std::string text;
  for (const auto& t : *texts) text += t;
  std::printf("text: %s\n", text.c_str());
  return 0;
}
