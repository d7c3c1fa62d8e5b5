// Runs sequences of page commands through the dispatcher against one
// application state in a temporary data folder. Each line of the input is a
// command name, a space and its JSON arguments (text that does not parse is
// passed as a JSON string). Every request the dispatcher takes is answered
// exactly once, a successful answer is JSON, and the settings in force always
// obey their clamps.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app/commands.h"
#include "app/config.h"
#include "app/data_folder.h"
#include "app/setup.h"
#include "app/state.h"
#include "beep/fake_output.h"
#include "json/json.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace {

using namespace vx;

class FakeWindow final : public shell::Window {
 public:
  std::string_view label() const override { return "main"; }
  void set_always_on_top(bool on_top) override { on_top_ = on_top; }
  bool is_always_on_top() const override { return on_top_; }

 private:
  bool on_top_ = false;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct World {
  std::filesystem::path home;
  std::shared_ptr<beep::FakeAudio> audio = beep::FakeAudio::create();
  shell::Config config = app::build_app_context({}, {});
  shell::App app{config, nullptr};
  FakeWindow window;

  World() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
    home = pattern;
    audio->set_devices({"Speakers"});
    audio->set_default("Speakers");
    app::HomeLookup lookup;
    lookup.getenv = [h = home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return h.string();
      return std::nullopt;
    };
    lookup.user_database_home = [] { return std::nullopt; };
    if (auto error = app::setup_app_with(app, lookup, [this] { return audio->system(); })) {
      fail("setup failed: " + *error);
    }
  }
};

World& world() {
  // Lives as long as the process (the beep thread holds on to it); only its
  // folder is removed at the end.
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(world().home, ec);
    });
    return made;
  }();
  return *w;
}

void run(std::string name, json::Value args) {
  World& w = world();
  // The one command that leaves the machine: its argument reading still runs.
  const bool network = name == "start_model_download";
  int answers = 0;
  bool ok = false;
  std::string text;
  bool handled = false;
  {
    shell::Request req(w.app, w.window, network ? "download_status" : name, std::move(args),
                       [&](bool answered_ok, std::string answer) {
                         ++answers;
                         ok = answered_ok;
                         text = std::move(answer);
                       });
    if (network) {
      try {
        (void)req.arg("size", settings::model_size_from_value);
      } catch (const shell::InputError&) {
      }
      req.reject("skipped");
      return;
    }
    try {
      handled = app::invoke_handler(req);
    } catch (const shell::InputError& e) {
      handled = true;
      req.reject(e.what());
    }
    if (!handled) req.reject("not found");
  }
  if (answers != 1) fail(name + " answered " + std::to_string(answers) + " times");
  if (handled && ok && !json::Value::accept(text)) fail(name + " answered bad JSON: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No sound server: device commands fail at once instead of finding one.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/vx-fuzz-pulse", 1);
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int commands = 0;
  while (!input.empty() && commands < 16) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    const auto space = line.find(' ');
    std::string name(line.substr(0, space));
    std::string_view args_text =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    json::Value args;
    try {
      args = args_text.empty() ? json::Value::object() : json::parse_strict(args_text);
    } catch (const json::ReadError&) {
      args = std::string(args_text);
    }
    run(std::move(name), std::move(args));
    ++commands;
  }
  // Whatever came before, the settings in force obey their clamps.
  auto& state = *world().app.try_state<app::AppState>();
  auto s = state.settings->snapshot();
  auto clamped = s;
  settings::clamp_settings(clamped);
  if (!(clamped == s)) fail("settings out of range: " + settings::respond_settings(s));
  return 0;
}
