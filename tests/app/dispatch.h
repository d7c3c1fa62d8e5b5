// Running the page's commands in a test as the shell runs them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/data_folder.h"
#include "json/json.h"
#include "shell/shell.h"

namespace vx::app::testing {

class FakeWindow final : public shell::Window {
 public:
  std::string_view label() const override { return "main"; }
  void set_always_on_top(bool on_top) override { on_top_ = on_top; }
  bool is_always_on_top() const override { return on_top_; }

 private:
  bool on_top_ = false;
};

// HOME is `home`; no other variable and no user database entry.
inline HomeLookup home_at(const std::filesystem::path& home) {
  HomeLookup l;
  l.getenv = [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };
  l.user_database_home = [] { return std::nullopt; };
  return l;
}

struct Outcome {
  bool handled = false;
  bool ok = false;
  std::string text;
};

// Runs one request through the dispatcher; input errors become the answer,
// as the shell makes them.
inline Outcome call(shell::App& app, shell::Window& window, std::string name,
                    const std::string& args_json) {
  Outcome out;
  {
    shell::Request req(app, window, std::move(name), json::parse_strict(args_json),
                       [&](bool ok, std::string text) {
                         out.ok = ok;
                         out.text = std::move(text);
                       });
    try {
      out.handled = invoke_handler(req);
    } catch (const shell::InputError& e) {
      out.handled = true;
      req.reject(e.what());
    }
  }
  return out;
}

}  // namespace vx::app::testing
