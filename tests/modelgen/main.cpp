// Command-line front of the model generator, for trying models by hand:
//   vx-modelgen OUTPUT [--tiny-en] [--state N] [--layers N] [--random] [--text " What the fuck"]
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "modelgen/modelgen.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vx-modelgen OUTPUT [--tiny-en] [--state N] [--heads N] [--layers N] "
               "[--random] [--text TEXT]\n");
  return 2;
}

bool parse_int(std::string_view s, std::int32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  vx::modelgen::ModelSpec spec = vx::modelgen::small_test_model();
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--tiny-en") {
      auto script = spec.script;
      spec = vx::modelgen::tiny_en_dimensions();
      spec.script = script;
    } else if (arg == "--random") {
      spec.random_weights = true;
    } else if (arg == "--state" && has_value) {
      if (!parse_int(argv[++i], spec.n_audio_state)) return usage();
    } else if (arg == "--heads" && has_value) {
      if (!parse_int(argv[++i], spec.n_audio_head)) return usage();
      spec.n_text_head = spec.n_audio_head;
    } else if (arg == "--layers" && has_value) {
      if (!parse_int(argv[++i], spec.n_audio_layer)) return usage();
      spec.n_text_layer = spec.n_audio_layer;
    } else if (arg == "--text" && has_value) {
      spec.script = vx::modelgen::split_script(argv[++i]);
    } else {
      return usage();
    }
  }
  try {
    vx::modelgen::write_model(argv[1], spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vx-modelgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
