/*
 * Holds the fixed table of model files and derives each model's paths and installed state from the
 * data folder. model_file looks a size up in a table, the built-in one by default, and throws when
 * the size is absent; the path helpers and is_model_installed all go through it.
 */
#include "model/model.h"

#include <array>
#include <stdexcept>
#include <system_error>

#include "text/utf8.h"

namespace vx::model {

namespace {

constexpr std::array<ModelFile, 3> kModels{{
    {settings::ModelSize::Tiny, "ggml-tiny.en.bin", 77'700'000, 69'930'000},
    {settings::ModelSize::Base, "ggml-base.en.bin", 147'950'000, 133'155'000},
    {settings::ModelSize::Small, "ggml-small.en.bin", 487'600'000, 438'840'000},
}};

}  // namespace

std::span<const ModelFile> model_files() {
  return kModels;
}

const ModelFile& model_file(settings::ModelSize size, std::span<const ModelFile> table) {
  for (const auto& row : table) {
    // Linear search; the first row with the size is returned.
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
  // A missing file and a link whose target is missing both end here as not installed.
  if (ec || !std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_regular_file(status)) return false;
  const std::uintmax_t length = std::filesystem::file_size(model_path(data_folder, file), ec);
  // Strictly longer than the minimum: a file of exactly 69,930,000 bytes does not count as the
  // tiny model.
  return !ec && length > file.minimum_bytes;
}

std::string display_path(const std::filesystem::path& path) {
  // Converts the native path bytes, so names that are not UTF-8 still give readable text.
  return text::lossy_utf8(path.native());
}

}  // namespace vx::model
