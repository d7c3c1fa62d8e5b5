#include "transcribe/speech.h"

#include <fstream>

#include <gtest/gtest.h>

namespace vx::transcribe {
namespace {

TEST(SpeechContext, MissingModelFileGivesNoContext) {
  auto ctx = load_speech_context("/nonexistent/ggml-base.en.bin");
  EXPECT_EQ(ctx, nullptr);
}

TEST(SpeechContext, GarbageModelFileGivesNoContext) {
  auto path = std::filesystem::path(testing::TempDir()) / "garbage.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << "this is not a ggml model file, only some text that is long enough to read";
  }
  auto ctx = load_speech_context(path);
  EXPECT_EQ(ctx, nullptr);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vx::transcribe
