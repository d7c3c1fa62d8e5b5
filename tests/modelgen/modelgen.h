// Writes whisper ggml model files for tests and benchmarks. No real speech
// model can be fetched here, so the tests make their own: a file that
// whisper.cpp loads like any English-only model and whose greedy decoding
// emits a scripted text whatever the audio.
//
// How the script works: the decoder's logits are its final layer norm of the
// residual stream times the token embedding. Every attention and MLP output of
// the decoder is zero, so the residual stream at position p is the embedding of
// the token fed in plus the positional embedding of p. The positional
// embedding of p is a strong one-hot in dimension p, and the token to emit at
// p has a row with weight in dimension p, so it wins the argmax there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vx::modelgen {

// Token ids of an English-only whisper vocabulary.
inline constexpr std::int32_t kTokenEndOfText = 50256;
inline constexpr std::int32_t kTokenStartOfTranscript = 50257;
inline constexpr std::int32_t kTokenFirstTimestamp = 50363;  // <|0.00|>
inline constexpr std::int32_t kEnglishVocabSize = 51864;

struct ModelSpec {
  std::int32_t n_vocab = kEnglishVocabSize;
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 1;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_head = 1;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;

  // Text tokens emitted between the opening <|0.00|> and the closing
  // timestamp, each with its leading space (" What", " the", " fuck"). Empty:
  // a segment with no text.
  std::vector<std::string> script = {" What", " the", " fuck"};

  // Random encoder and decoder-block weights make a decode cost what a
  // trained model's would; the decoder's attention and MLP output
  // projections stay zero either way, so the script still comes out.
  bool random_weights = false;
  std::uint32_t seed = 7;
};

// Small and fast: n_audio_state 64, one layer each, the real vocabulary size.
ModelSpec small_test_model();

// tiny.en's real dimensions (about 75 MB): n_audio_state 384, 4 + 4 layers,
// 6 heads, contexts 1500 / 448, random weights.
ModelSpec tiny_en_dimensions();
// The same for base.en (about 150 MB: 512, 6 + 6 layers, 8 heads) and
// small.en (about 490 MB: 768, 12 + 12 layers, 12 heads).
ModelSpec base_en_dimensions();
ModelSpec small_en_dimensions();

// Splits a text into tokens at each space, keeping the space with the word
// that follows it: " What the fuck" -> {" What", " the", " fuck"}.
std::vector<std::string> split_script(std::string_view text);

// The size in bytes write_model produces for `spec`.
std::uint64_t model_file_size(const ModelSpec& spec);

// Writes the model file. Throws std::invalid_argument when the spec cannot
// carry its script (more tokens than the state has dimensions or the text
// context has positions, heads that do not divide the state) and
// std::runtime_error when the file cannot be written.
void write_model(const std::filesystem::path& path, const ModelSpec& spec);

}  // namespace vx::modelgen
