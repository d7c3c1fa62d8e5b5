// Command-line front of the model generator, for trying models by hand.
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "modelgen/modelgen.h"

namespace {

constexpr const char* kUsage =
    "usage: vx-modelgen OUTPUT [--tiny-en] [--state N] [--heads N] [--layers N] [--random] "
    "[--text TEXT]\n"
    "Writes a whisper model file to OUTPUT (about 8 MB) that says TEXT for any audio.\n"
    "  --tiny-en     tiny.en's dimensions, with random weights (about 75 MB)\n"
    "  --state N     audio state width\n"
    "  --heads N     attention heads\n"
    "  --layers N    encoder and decoder layers\n"
    "  --random      random weights, for a decode as costly as a trained model's\n"
    "  --text TEXT   what the model says (default \" What the fuck\")\n"
    "  --help        this text\n";

// A mistake in the arguments: what was wrong, then the usage; nothing is
// written.
int refuse(const std::string& why) {
  // The reason goes first, then the whole usage, all on stderr, so stdout stays empty.
  std::fprintf(stderr, "vx-modelgen: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool parse_int(std::string_view s, std::int32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Accepts only a whole positive decimal: "0", "-3", "12x" and "" all fail; with "12x", end stops
  // before the x.
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults come from the small test model; each later option edits it, in argument order.
  vx::modelgen::ModelSpec spec = vx::modelgen::small_test_model();
  std::optional<std::string> output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The option's value, the next argument.
    auto value = [&]() -> std::optional<std::string_view> {
      // A missing value leaves i unchanged, so the loop ends on its own; otherwise i moves past
      // the value, which is not read again as an argument.
      if (i + 1 >= argc) return std::nullopt;
      return argv[++i];
    };
    auto number = [&](std::int32_t& out) {
      auto v = value();
      return v && parse_int(*v, out);
    };
    // Help wins wherever it stands and ends the run before any file is written, even after an
    // output name.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.starts_with('-')) {
      if (output) return refuse("one output file only, not also " + std::string(arg));
      output = std::string(arg);
    } else if (arg == "--tiny-en") {
      // --tiny-en replaces the whole spec but keeps the script, so --text works before or after
      // it. Any --state, --heads, --layers or --random given earlier is lost, e.g. --state 128
      // --tiny-en gives 384.
      auto script = spec.script;
      spec = vx::modelgen::tiny_en_dimensions();
      spec.script = script;
    } else if (arg == "--random") {
      spec.random_weights = true;
    } else if (arg == "--state") {
      if (!number(spec.n_audio_state)) return refuse("--state needs a positive number");
    } else if (arg == "--heads") {
      if (!number(spec.n_audio_head)) return refuse("--heads needs a positive number");
      // One number sets both encoder and decoder heads; --layers does the same for layers.
      spec.n_text_head = spec.n_audio_head;
    } else if (arg == "--layers") {
      if (!number(spec.n_audio_layer)) return refuse("--layers needs a positive number");
      spec.n_text_layer = spec.n_audio_layer;
    } else if (arg == "--text") {
      auto text = value();
      if (!text) return refuse("--text needs the text");
      spec.script = vx::modelgen::split_script(std::string(*text));
    } else {
      // Never taken for a file name: one named like an option is a typing slip.
      return refuse("unknown option " + std::string(arg));
    }
  }
  // The output is checked only after all options, so a mistake in the options is reported first.
  if (!output) return refuse("no output file");
  try {
    // write_model checks the spec first (e.g. heads that do not divide the state) and throws;
    // those errors end here with exit code 1, not 2.
    vx::modelgen::write_model(*output, spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vx-modelgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
