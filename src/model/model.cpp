#include "model/model.h"

#include <array>
#include <stdexcept>
#include <system_error>

namespace vx::model {

namespace {

constexpr std::array<ModelFile, 3> kModels{{
    {settings::ModelSize::Tiny, "ggml-tiny.en.bin", 77'700'000, 69'930'000},
    {settings::ModelSize::Base, "ggml-base.en.bin", 147'950'000, 133'155'000},
    {settings::ModelSize::Small, "ggml-small.en.bin", 487'600'000, 438'840'000},
}};

// The UTF-8 sequence at s[i]: its length and whether it is well formed. An
// ill-formed one spans the longest start of a valid sequence there (at least
// one byte), which is shown as one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false};
    const unsigned char c = b(i + k);
    const bool fits = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
    if (!fits) return {k, false};
  }
  return {n, true};
}

}  // namespace

std::span<const ModelFile> model_files() {
  return kModels;
}

const ModelFile& model_file(settings::ModelSize size, std::span<const ModelFile> table) {
  for (const auto& row : table) {
    if (row.size == size) return row;
  }
  throw std::out_of_range("no model file for this size");
}

std::filesystem::path model_path(const std::filesystem::path& data_folder, const ModelFile& file) {
  return data_folder / "models" / file.file_name;
}

std::filesystem::path model_path(const std::filesystem::path& data_folder,
                                 settings::ModelSize size) {
  return model_path(data_folder, model_file(size));
}

std::filesystem::path partial_path(const std::filesystem::path& model) {
  std::filesystem::path part = model;
  part.replace_extension("part");
  return part;
}

bool is_model_installed(const std::filesystem::path& data_folder, settings::ModelSize size,
                        std::span<const ModelFile> table) {
  const ModelFile& file = model_file(size, table);
  std::error_code ec;
  // file_size follows links and fails for anything but a regular file; a
  // directory at the path is therefore not installed either.
  const auto status = std::filesystem::status(model_path(data_folder, file), ec);
  if (ec || !std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_regular_file(status)) return false;
  const std::uintmax_t length = std::filesystem::file_size(model_path(data_folder, file), ec);
  return !ec && length > file.minimum_bytes;
}

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const Sequence seq = sequence_at(raw, i);
    if (seq.valid) {
      out.append(raw, i, seq.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

}  // namespace vx::model
