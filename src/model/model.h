// The speech-model files: the fixed table of the three models, where each lives
// in the data folder, and whether one is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace vx::model {

struct ModelFile {
  settings::ModelSize size;
  std::string_view file_name;
  std::uint64_t expected_bytes;  // the progress total before the server answers
  std::uint64_t minimum_bytes;   // 90 % of expected: decides installed and accepted
};

// tiny, base, small, in that order.
std::span<const ModelFile> model_files();

// The row of `size` in `table`; throws std::out_of_range when the table has none.
const ModelFile& model_file(settings::ModelSize size,
                            std::span<const ModelFile> table = model_files());

// <data folder>/models/<file name>.
std::filesystem::path model_path(const std::filesystem::path& data_folder, const ModelFile& file);
std::filesystem::path model_path(const std::filesystem::path& data_folder,
                                 settings::ModelSize size);

// The model path with its extension replaced by "part" ("ggml-base.en.part").
std::filesystem::path partial_path(const std::filesystem::path& model);

// True exactly when the model file's metadata can be read (following links) and
// it is longer than the size's minimum.
bool is_model_installed(const std::filesystem::path& data_folder, settings::ModelSize size,
                        std::span<const ModelFile> table = model_files());

// A path as text for messages; bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace vx::model
