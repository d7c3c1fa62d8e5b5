/*
 * Builds the model files that session tests install and sets up the shared TestEnv. Each model
 * file is written at most once per test process, on first request, through a function-local static
 * Holder whose destructor deletes the file at exit. The install functions then hard-link that file
 * into each test's data folder as the size's model path, or copy it when linking fails. TestEnv
 * connects the collecting sink, the fake clock, a silent microphone, a beep channel and a fixed
 * wall clock into one SessionEnv.
 */
#include "session_fakes.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model/model.h"
#include "modelgen/modelgen.h"
#include "transcribe/generated_model.h"

namespace vx::session::testing {

namespace {

// Written once per test process: n_audio_state 512 makes the file about 74 MB,
// above the tiny model's minimum, while a decode stays cheap.
const std::filesystem::path& scripted_model_file() {
  // The lambda initializer runs only when the static below is first constructed, so the model is
  // generated once even if many tests ask for it.
  struct Holder {
    std::filesystem::path path = [] {
      auto spec = modelgen::small_test_model();
      spec.n_audio_state = 512;
      spec.script = modelgen::split_script(" well damn it");
      return transcribe::testing::write_test_model(spec, "session-model");
    }();
    // Removal errors go into `ec` and are dropped, so a file already gone cannot make the
    // exit-time destructor throw.
    ~Holder() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static const Holder holder;
  return holder.path;
}

// A model with the real dimensions of `size`, written once per test process
// and size when first asked for.
const std::filesystem::path& real_size_model_file(settings::ModelSize size) {
  struct Holder {
    explicit Holder(settings::ModelSize size) {
      // Only Tiny and Base are matched; every other size gets the small dimensions.
      auto spec = size == settings::ModelSize::Tiny   ? modelgen::tiny_en_dimensions()
                  : size == settings::ModelSize::Base ? modelgen::base_en_dimensions()
                                                      : modelgen::small_en_dimensions();
      spec.script = modelgen::split_script(" well damn it");
      path = transcribe::testing::write_test_model(
          spec, "real-size-" + std::string(settings::model_size_name(size)));
    }
    ~Holder() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    std::filesystem::path path;
  };
  // Each size has its own static Holder, so a size is written only the first time it is requested.
  // Small breaks out to the static after the switch, which also catches any value the cases do not
  // name.
  switch (size) {
    case settings::ModelSize::Tiny: {
      static const Holder tiny(size);
      return tiny.path;
    }
    case settings::ModelSize::Base: {
      static const Holder base(size);
      return base.path;
    }
    case settings::ModelSize::Small:
      break;
  }
  static const Holder small(settings::ModelSize::Small);
  return small.path;
}

// A hard link avoids writing the large model again for every test; when linking fails, copy_file
// makes a full copy and throws if that fails too.
void install_model_file(const std::filesystem::path& file, const std::filesystem::path& data_folder,
                        settings::ModelSize size) {
  const auto target = model::model_path(data_folder, size);
  std::filesystem::create_directories(target.parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(file, target, ec);
  if (ec) std::filesystem::copy_file(file, target);
}

}  // namespace

// An answer is either a snapshot, written as compact JSON, or an error string given a prefix.
std::string text_of(const SnapshotAnswer& answer) {
  if (const auto* s = std::get_if<SessionSnapshot>(&answer)) {
    return json::to_compact(write_session_snapshot(*s));
  }
  return "error: " + std::get<std::string>(answer);
}

stats::Clock fixed_wall_clock(stats::DateTime at) {
  // `at` is captured by value, so each call converts the same DateTime and the clock never moves.
  return [at] { return stats::to_time_point(at); };
}

TestEnv::TestEnv(const std::filesystem::path& data_folder, settings::ModelSize model) {
  env.data_folder = data_folder;
  env.settings = std::make_shared<SharedSettings>();
  env.settings->value.model = model;
  env.store = std::make_shared<stats::GuardedStore>();
  env.word_lists = std::make_shared<words::WordListState>(words::build_word_set({}));
  // The env gets the sending half; the test keeps the receiver in `beeps` to inspect the beep
  // requests the session makes.
  auto [tx, rx] = channel::make_channel<beep::BeepRequest>();
  env.beep = std::move(tx);
  beeps = std::move(rx);
  env.input_gain = std::make_shared<std::atomic<std::uint32_t>>(100);
  env.events = sink;
  env.session = std::make_shared<SessionSlot>();
  env.mic_test = std::make_shared<audio::MicTestSlot>();
  env.input_backend = std::make_shared<SilentInput>();
  env.clock = clock;
  // A fixed local time keeps session ids, default names and "yesterday" comparisons the same on
  // every run.
  env.wall_clock = fixed_wall_clock(stats::local_datetime_from_fields(2026, 3, 9, 21, 5, 0));
}

void install_scripted_model(const std::filesystem::path& data_folder, settings::ModelSize size) {
  install_model_file(scripted_model_file(), data_folder, size);
}

void install_real_size_model(const std::filesystem::path& data_folder, settings::ModelSize size) {
  install_model_file(real_size_model_file(size), data_folder, size);
}

void install_invalid_model(const std::filesystem::path& data_folder, settings::ModelSize size) {
  const auto target = model::model_path(data_folder, size);
  std::filesystem::create_directories(target.parent_path());
  {
    // The inner scope closes the stream, so the text is flushed before the file is extended past
    // the size's minimum.
    std::ofstream out(target, std::ios::binary);
    out << "not a speech model, only long enough to look like one";
  }
  // Sparse: long enough for the installed check without writing it all.
  std::filesystem::resize_file(target, model::model_file(size).minimum_bytes + 1);
}

}  // namespace vx::session::testing
