/*
 * Builds a whisper ggml model file whose greedy decode emits a fixed script. write_model checks
 * the spec, numbers the script's tokens and works out the token sequence to emit. It then streams
 * the header, mel filters, vocabulary and each tensor through a buffered Writer. Tensors are lazy:
 * each carries a function from flat index to value, called in write order, so random weights come
 * from one seeded generator in a fixed sequence and the same spec gives the same bytes. The
 * decoder blocks' output projections are zero, leaving the embeddings to decide the logits.
 */
#include "modelgen/modelgen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include <ggml.h>

namespace vx::modelgen {
namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
// The ftype field that closes the header; each tensor record also carries its own type, kTypeF32
// or kTypeF16.
constexpr std::int32_t kFtypeF16 = 1;
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kFftBins = 201;  // 1 + 400 / 2
// The written vocabulary ends at end-of-text; whisper names the special and
// timestamp tokens above it itself.
constexpr std::int32_t kWrittenVocab = kTokenEndOfText + 1;
// The id the one-space token " " always gets, whether or not the script contains it.
constexpr std::int32_t kBlankTokenId = 220;
// Script tokens take ids from here upward in order of first appearance, e.g. three distinct tokens
// get 1000, 1001 and 1002.
constexpr std::int32_t kFirstScriptTokenId = 1000;
// Timestamps advance 20 ms per token: <|1.00|> closes the segment.
constexpr std::int32_t kClosingTimestamp = kTokenFirstTimestamp + 50;

constexpr float kPositionWeight = 20.0f;
constexpr float kEmitWeight = 5.0f;

// Buffered little-endian writer (the only byte order ggml files come in
// on the machines we build for).
class Writer {
 public:
  // Opening fails here rather than at the first flush, so a bad path throws before any bytes are
  // buffered.
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot create " + path.string());
  }
  void i32(std::int32_t v) { bytes(&v, sizeof v); }
  void u32(std::uint32_t v) { bytes(&v, sizeof v); }
  void f32(float v) { bytes(&v, sizeof v); }
  void f16(float v) {
    ggml_fp16_t h = ggml_fp32_to_fp16(v);
    bytes(&h, sizeof h);
  }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  // Errors from earlier writes stay in the stream's state, so this one check after close catches
  // them all; path is used only for the message.
  void finish(const std::filesystem::path& path) {
    flush();
    out_.flush();
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  // Copies the value's bytes as they lie in memory, so the file takes the host's byte order.
  void bytes(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    buffer_.insert(buffer_.end(), c, c + n);
    // Data reaches the file in chunks of about 1 MiB, so a model of hundreds of megabytes never
    // sits in memory whole.
    if (buffer_.size() >= kFlushAt) flush();
  }
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  static constexpr std::size_t kFlushAt = std::size_t{1} << 20;
  std::ofstream out_;
  std::vector<char> buffer_;
};

// One tensor of the file: its name, its shape in ggml order (ne[0] first),
// its storage type and the value of each element by flat index.
struct Tensor {
  std::string name;
  std::vector<std::int32_t> ne;
  std::int32_t type;
  // Called once per element, in flat order from 0, when the tensor is written.
  std::function<float(std::int64_t)> value;
};

std::function<float(std::int64_t)> constant(float v) {
  return [v](std::int64_t) { return v; };
}

class Weights {
 public:
  explicit Weights(const ModelSpec& spec) : random_(spec.random_weights), rng_(spec.seed) {}

  // Uniform in ±1/sqrt(fan_in), or zero for a scripted model.
  std::function<float(std::int64_t)> matrix(std::int32_t fan_in) {
    if (!random_) return constant(0.0f);
    // e.g. fan_in 64 gives a bound of 0.125.
    float bound = 1.0f / std::sqrt(static_cast<float>(fan_in));
    return uniform(bound);
  }
  std::function<float(std::int64_t)> bias() { return random_ ? uniform(0.02f) : constant(0.0f); }

 private:
  // The returned function draws from this object's rng_, so the Weights must outlive every tensor
  // built from it, and each value depends on the order in which elements are asked for. The
  // distribution sits behind a shared_ptr because each call changes it and a std::function must be
  // copyable.
  std::function<float(std::int64_t)> uniform(float bound) {
    auto dist = std::make_shared<std::uniform_real_distribution<float>>(-bound, bound);
    return [this, dist](std::int64_t) { return (*dist)(rng_); };
  }
  bool random_;
  std::mt19937 rng_;
};

void check_spec(const ModelSpec& spec) {
  // One emitted position per script token, plus the opening timestamp, the closing timestamp and
  // end-of-text, e.g. 6 for three tokens. Each position needs its own state dimension and its own
  // text-context slot.
  auto positions = static_cast<std::int32_t>(spec.script.size()) + 3;
  if (spec.n_audio_state <= 0 || spec.n_audio_head <= 0 || spec.n_text_head <= 0 ||
      spec.n_audio_state % spec.n_audio_head != 0 || spec.n_audio_state % spec.n_text_head != 0)
    throw std::invalid_argument("the heads must divide the state");
  if (positions > spec.n_audio_state || positions > spec.n_text_ctx)
    throw std::invalid_argument("the script is longer than the model can carry");
  // The token id constants belong to the English-only vocabulary, so other sizes are refused.
  if (spec.n_vocab != kEnglishVocabSize)
    throw std::invalid_argument("only the English-only vocabulary is supported");
  for (const auto& token : spec.script)
    if (token.empty()) throw std::invalid_argument("a script token is empty");
}

// Ids of the scripted text tokens, one per distinct string.
std::map<std::string, std::int32_t> script_ids(const ModelSpec& spec) {
  std::map<std::string, std::int32_t> ids;
  // Seeded first, so a script token that is one space reuses 220 rather than taking a new id.
  ids[" "] = kBlankTokenId;
  std::int32_t next = kFirstScriptTokenId;
  for (const auto& token : spec.script)
    if (ids.emplace(token, next).second) ++next;
  return ids;
}

std::vector<std::string> vocabulary(const std::map<std::string, std::int32_t>& ids) {
  // Every id below end-of-text gets a placeholder name tokN, so 50,257 entries are written; script
  // words then overwrite their ids' names.
  std::vector<std::string> words(kWrittenVocab);
  for (std::int32_t i = 0; i < kWrittenVocab; ++i) words[i] = "tok" + std::to_string(i);
  words[kTokenEndOfText] = "<|endoftext|>";
  for (const auto& [word, id] : ids) words[id] = word;
  return words;
}

// The sequence the decoder must emit, position by position.
std::vector<std::int32_t> emitted_tokens(const ModelSpec& spec,
                                         const std::map<std::string, std::int32_t>& ids) {
  // For the default script the sequence is 50363, 1000, 1001, 1002, 50413, 50256: six positions.
  std::vector<std::int32_t> seq{kTokenFirstTimestamp};
  for (const auto& token : spec.script) seq.push_back(ids.at(token));
  // A single timestamp before end-of-text makes whisper take the whole window
  // as one segment, so every decode yields exactly one.
  if (!spec.script.empty()) seq.push_back(kClosingTimestamp);
  seq.push_back(kTokenEndOfText);
  return seq;
}

void add_block(std::vector<Tensor>& t, Weights& w, const std::string& prefix, std::int32_t n,
               bool zero_outputs) {
  // Decoder blocks pass zero_outputs, so their MLP and attention output weights and biases are
  // zero and each block adds nothing to the residual stream. Encoder blocks get w's weights.
  auto out_matrix = [&](std::int32_t fan_in) {
    return zero_outputs ? constant(0.0f) : w.matrix(fan_in);
  };
  auto out_bias = [&] { return zero_outputs ? constant(0.0f) : w.bias(); };
  // Layer-norm gains are 1 in every mode; the biases follow w and are zero unless weights are
  // random.
  t.push_back({prefix + "mlp_ln.weight", {n}, kTypeF32, constant(1.0f)});
  t.push_back({prefix + "mlp_ln.bias", {n}, kTypeF32, w.bias()});
  t.push_back({prefix + "mlp.0.weight", {n, 4 * n}, kTypeF16, w.matrix(n)});
  t.push_back({prefix + "mlp.0.bias", {4 * n}, kTypeF32, w.bias()});
  t.push_back({prefix + "mlp.2.weight", {4 * n, n}, kTypeF16, out_matrix(4 * n)});
  t.push_back({prefix + "mlp.2.bias", {n}, kTypeF32, out_bias()});
  t.push_back({prefix + "attn_ln.weight", {n}, kTypeF32, constant(1.0f)});
  t.push_back({prefix + "attn_ln.bias", {n}, kTypeF32, w.bias()});
  t.push_back({prefix + "attn.query.weight", {n, n}, kTypeF16, w.matrix(n)});
  t.push_back({prefix + "attn.query.bias", {n}, kTypeF32, w.bias()});
  // The key projection has a weight but no bias tensor, unlike query and value.
  t.push_back({prefix + "attn.key.weight", {n, n}, kTypeF16, w.matrix(n)});
  t.push_back({prefix + "attn.value.weight", {n, n}, kTypeF16, w.matrix(n)});
  t.push_back({prefix + "attn.value.bias", {n}, kTypeF32, w.bias()});
  t.push_back({prefix + "attn.out.weight", {n, n}, kTypeF16, out_matrix(n)});
  t.push_back({prefix + "attn.out.bias", {n}, kTypeF32, out_bias()});
}

void add_cross_attention(std::vector<Tensor>& t, Weights& w, const std::string& prefix,
                         std::int32_t n) {
  t.push_back({prefix + "cross_attn_ln.weight", {n}, kTypeF32, constant(1.0f)});
  t.push_back({prefix + "cross_attn_ln.bias", {n}, kTypeF32, w.bias()});
  t.push_back({prefix + "cross_attn.query.weight", {n, n}, kTypeF16, w.matrix(n)});
  t.push_back({prefix + "cross_attn.query.bias", {n}, kTypeF32, w.bias()});
  t.push_back({prefix + "cross_attn.key.weight", {n, n}, kTypeF16, w.matrix(n)});
  t.push_back({prefix + "cross_attn.value.weight", {n, n}, kTypeF16, w.matrix(n)});
  t.push_back({prefix + "cross_attn.value.bias", {n}, kTypeF32, w.bias()});
  // Zero whatever random_weights says: this keeps the encoder's output, and so the audio, out of
  // the decoder.
  t.push_back({prefix + "cross_attn.out.weight", {n, n}, kTypeF16, constant(0.0f)});
  t.push_back({prefix + "cross_attn.out.bias", {n}, kTypeF32, constant(0.0f)});
}

std::vector<Tensor> tensors(const ModelSpec& spec, const std::vector<std::int32_t>& emitted,
                            Weights& w) {
  const std::int32_t n = spec.n_audio_state;
  std::vector<Tensor> t;

  // Encoder: its output only reaches the decoder through cross-attention,
  // whose output projection is zero.
  t.push_back({"encoder.positional_embedding", {n, spec.n_audio_ctx}, kTypeF32, w.bias()});
  // Shape {kernel 3, n_mels, n}; the fan-in is 3 × n_mels, e.g. 240 for 80 mels.
  t.push_back({"encoder.conv1.weight", {3, spec.n_mels, n}, kTypeF16, w.matrix(3 * spec.n_mels)});
  t.push_back({"encoder.conv1.bias", {1, n}, kTypeF32, w.bias()});
  t.push_back({"encoder.conv2.weight", {3, n, n}, kTypeF16, w.matrix(3 * n)});
  t.push_back({"encoder.conv2.bias", {1, n}, kTypeF32, w.bias()});
  t.push_back({"encoder.ln_post.weight", {n}, kTypeF32, constant(1.0f)});
  t.push_back({"encoder.ln_post.bias", {n}, kTypeF32, constant(0.0f)});
  for (std::int32_t i = 0; i < spec.n_audio_layer; ++i)
    add_block(t, w, "encoder.blocks." + std::to_string(i) + ".", n, false);

  // Decoder: position p is a one-hot in dimension p ...
  t.push_back({"decoder.positional_embedding", {n, spec.n_text_ctx}, kTypeF32, [n](std::int64_t i) {
                 // Flat index i is position i / n and dimension i % n, so only dimension p of
                 // position p is set; e.g. with n 64, index 65 is position 1, dimension 1.
                 // Positions from n on have no one-hot, which is why check_spec caps the script.
                 return i / n == i % n ? kPositionWeight : 0.0f;
               }});
  // ... and the token to emit at p has its weight in dimension p.
  auto rows = std::make_shared<std::map<std::int32_t, std::vector<float>>>();
  // emitted[p] is the token for position p; a token emitted at several positions gets weight at
  // each of them in one shared row.
  for (std::size_t p = 0; p < emitted.size(); ++p) {
    auto& row = (*rows)[emitted[p]];
    // resize fills only a new row with zeros; an existing row keeps its earlier weights.
    row.resize(static_cast<std::size_t>(n), 0.0f);
    row[p] = kEmitWeight;
  }
  t.push_back(
      {"decoder.token_embedding.weight", {n, spec.n_vocab}, kTypeF16, [n, rows](std::int64_t i) {
         // Row i / n is the token id and i % n the dimension; tokens that are never emitted read
         // as a row of zeros.
         auto it = rows->find(static_cast<std::int32_t>(i / n));
         return it == rows->end() ? 0.0f : it->second[static_cast<std::size_t>(i % n)];
       }});
  t.push_back({"decoder.ln.weight", {n}, kTypeF32, constant(1.0f)});
  t.push_back({"decoder.ln.bias", {n}, kTypeF32, constant(0.0f)});
  // Each decoder block gets its self-attention and MLP tensors, then its cross-attention tensors,
  // under the same prefix.
  for (std::int32_t i = 0; i < spec.n_text_layer; ++i) {
    std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    add_block(t, w, prefix, n, true);
    add_cross_attention(t, w, prefix, n);
  }
  return t;
}

}  // namespace

ModelSpec small_test_model() {
  // Every field keeps its declared default: state 64, one head and one layer on each side,
  // scripted zero weights.
  return ModelSpec{};
}

namespace {

ModelSpec random_model(std::int32_t state, std::int32_t heads, std::int32_t layers) {
  ModelSpec spec;
  spec.n_audio_state = state;
  // Encoder and decoder get the same head and layer counts.
  spec.n_audio_head = spec.n_text_head = heads;
  spec.n_audio_layer = spec.n_text_layer = layers;
  spec.random_weights = true;
  return spec;
}

}  // namespace

ModelSpec tiny_en_dimensions() {
  return random_model(384, 6, 4);
}

ModelSpec base_en_dimensions() {
  return random_model(512, 8, 6);
}

ModelSpec small_en_dimensions() {
  return random_model(768, 12, 12);
}

std::vector<std::string> split_script(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start < text.size()) {
    // Searching from start + 1 keeps a leading space with its word, e.g. "a  b" splits into "a", "
    // " and " b". An empty text gives no tokens.
    std::size_t next = text.find(' ', start + 1);
    if (next == std::string_view::npos) next = text.size();
    tokens.emplace_back(text.substr(start, next - start));
    start = next;
  }
  return tokens;
}

void write_model(const std::filesystem::path& path, const ModelSpec& spec) {
  // The spec is checked before the file is opened, so an invalid spec leaves no file behind.
  check_spec(spec);
  auto ids = script_ids(spec);
  auto emitted = emitted_tokens(spec, ids);
  // Built once and shared by every tensor, so all random values come from one sequence seeded by
  // spec.seed.
  Weights weights(spec);

  Writer out(path);
  out.u32(kGgmlMagic);
  // Eleven header ints. n_audio_state is written twice, the second time as the text state, because
  // one width n serves both the encoder and the decoder tensors.
  for (std::int32_t v : {spec.n_vocab, spec.n_audio_ctx, spec.n_audio_state, spec.n_audio_head,
                         spec.n_audio_layer, spec.n_text_ctx, spec.n_audio_state, spec.n_text_head,
                         spec.n_text_layer, spec.n_mels, kFtypeF16})
    out.i32(v);

  // Mel filters: overlapping triangles across the spectrum.
  out.i32(spec.n_mels);
  out.i32(kFftBins);
  // For 80 mels the width is 201 / 81 ≈ 2.48 bins, and filter m peaks at width × (m + 1).
  const float width = static_cast<float>(kFftBins) / static_cast<float>(spec.n_mels + 1);
  for (std::int32_t m = 0; m < spec.n_mels; ++m) {
    const float centre = width * static_cast<float>(m + 1);
    for (std::int32_t k = 0; k < kFftBins; ++k) {
      float d = std::fabs(static_cast<float>(k) - centre) / width;
      // Dividing by width gives every triangle an area of 1; e.g. filter 0 at bin 2 is (1 − 0.19)
      // / 2.48 ≈ 0.33.
      out.f32(std::max(0.0f, 1.0f - d) / width);
    }
  }

  auto words = vocabulary(ids);
  out.i32(static_cast<std::int32_t>(words.size()));
  for (const auto& word : words) {
    // Each word is written as a u32 length followed by its bytes, with no terminator.
    out.u32(static_cast<std::uint32_t>(word.size()));
    out.text(word);
  }

  for (const auto& tensor : tensors(spec, emitted, weights)) {
    // Each tensor record holds the dimension count, the name length, the type, the dimensions, the
    // name, then count values.
    out.i32(static_cast<std::int32_t>(tensor.ne.size()));
    out.i32(static_cast<std::int32_t>(tensor.name.size()));
    out.i32(tensor.type);
    std::int64_t count = 1;
    for (std::int32_t d : tensor.ne) {
      out.i32(d);
      // count is the product in 64 bits, e.g. 64 × 51,864 = 3,319,296 elements for the default
      // token embedding.
      count *= d;
    }
    out.text(tensor.name);
    for (std::int64_t i = 0; i < count; ++i) {
      // F16 tensors go through ggml's conversion at two bytes per value; the others are four-byte
      // floats.
      if (tensor.type == kTypeF16)
        out.f16(tensor.value(i));
      else
        out.f32(tensor.value(i));
    }
  }
  // Up to 1 MiB may still be waiting in the buffer until this call, which writes it and throws if
  // any write failed.
  out.finish(path);
}

}  // namespace vx::modelgen
