/*
 * Writes generated model files under the test model folder, and keeps one scripted model that is
 * written on first use and removed when the process exits.
 */
#include "generated_model.h"

#include <unistd.h>

#include <string>

namespace vx::transcribe::testing {

std::filesystem::path write_test_model(const modelgen::ModelSpec& spec, const std::string& name) {
  // The process id in the name keeps test processes running at once from writing the same file.
  auto path =
      std::filesystem::path(VX_TEST_MODEL_DIR) / (name + "-" + std::to_string(getpid()) + ".bin");
  modelgen::write_model(path, spec);
  return path;
}

const std::filesystem::path& scripted_model() {
  struct Holder {
    std::filesystem::path path = write_test_model(modelgen::small_test_model(), "scripted");
    ~Holder() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  // Built once, on the first call; its destructor removes the file at exit without throwing.
  static const Holder holder;
  return holder.path;
}

}  // namespace vx::transcribe::testing
