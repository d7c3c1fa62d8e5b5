// A scripted whisper model written into the build folder for this test
// process and removed when it ends.
#pragma once

#include <filesystem>

#include "modelgen/modelgen.h"

namespace vx::transcribe::testing {

// The small test model whose decoding says " What the fuck".
const std::filesystem::path& scripted_model();

// Writes a model of `spec` under `name` (made unique to this process) and
// returns its path; the caller removes it.
std::filesystem::path write_test_model(const modelgen::ModelSpec& spec, const std::string& name);

}  // namespace vx::transcribe::testing
