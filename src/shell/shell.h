// Our window shell: one window with a web view whose page is served from the
// embedded asset table, a command bridge answered on the main thread, events
// to the page, the window operations the grant allows and a file-open dialog.
// The interface is engine-neutral; gtk_shell.cpp implements it over GTK 3 and
// WebKitGTK.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>

#include "json/json.h"
#include "shell/assets.h"
#include "shell/events.h"
#include "shell/grant.h"

namespace vx::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xff;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url;  // an address inside the assets, e.g. "index.html"
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  Rgba background;
  // The page declares a dark colour scheme: the controls the platform draws
  // for it (a select's pop-up list, the file dialog) follow its dark theme.
  bool dark_controls = false;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string scheme;  // the page is served as <scheme>://app/...
  WindowConfig window;
  std::string content_security_policy;
  AssetTable assets;
  std::span<const unsigned char> window_icon_png;  // may be empty
  Grant grant;

  std::string origin() const { return scheme + "://app"; }
};

// The window operations that the program itself uses (main thread only).
class Window {
 public:
  virtual ~Window();
  virtual std::string_view label() const = 0;
  virtual void set_always_on_top(bool on_top) = 0;
  virtual bool is_always_on_top() const = 0;
};

// Thrown while a command gathers its inputs; the shell answers the page with
// the message and the command's body does not run.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class App;

// One command request of the page. It is answered exactly once: by resolve or
// reject, or by the shell when the handler leaves it unanswered.
class Request {
 public:
  using Responder = std::function<void(bool ok, std::string text)>;

  Request(App& app, Window& window, std::string name, json::Value args, Responder respond);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  std::string_view name() const { return name_; }
  const json::Value& args() const { return args_; }
  Window& window() const { return window_; }
  App& app() const { return app_; }

  // Reads argument `key` with `read` (one of the json::read_* functions).
  // A missing key or a value `read` rejects throws InputError naming the key
  // and the command, with the reader's message.
  template <typename Reader>
  auto arg(std::string_view key, Reader&& read) const
      -> decltype(read(std::declval<const json::Value&>())) {
    const json::Value* v = find_arg(key);
    if (!v) throw InputError(invalid_args(key, "missing required key " + std::string(key)));
    try {
      return read(*v);
    } catch (const json::ReadError& e) {
      throw InputError(invalid_args(key, e.what()));
    }
  }

  // The state the setup hook handed to the shell; InputError if there is none.
  template <typename T>
  T& state() const;

  void resolve(const json::Value& answer);
  void reject(std::string message);
  bool answered() const { return !respond_; }
  // Hands the answer to code that finishes later (the request then counts as
  // answered); that code must call the responder exactly once.
  Responder take_responder();

 private:
  const json::Value* find_arg(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view why) const;

  App& app_;
  Window& window_;
  std::string name_;
  json::Value args_;
  Responder respond_;
};

// The application as commands and the setup hook see it.
class App {
 public:
  App(const Config& config, std::shared_ptr<EventSink> events)
      : config_(config), events_(std::move(events)) {}

  const Config& config() const { return config_; }
  // An EventSink that outlives the App may be shared with other threads.
  const std::shared_ptr<EventSink>& events() const { return events_; }

  // Managed state: one record per type for the life of the application.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <typename T>
  T* try_state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  const Config& config_;
  std::shared_ptr<EventSink> events_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

template <typename T>
T& Request::state() const {
  T* s = app_.try_state<T>();
  if (!s) {
    throw InputError("state not managed for command `" + name_ +
                     "`: the application state is not ready");
  }
  return *s;
}

// Nothing on success, else the message the shell reports.
using SetupHook = std::function<std::optional<std::string>(App&)>;
// True when the handler took the request (and answers it), false when the
// name is not one of its commands.
using CommandHandler = std::function<bool(Request&)>;

enum class Plugin { Dialog };

struct BuildError {
  std::string description;
};

// How a start stands to the other processes of the same application id.
enum class Instance {
  // This process holds the id on the session bus: later starts under it
  // bring this process's window forward.
  First,
  // Another process holds it and was asked to bring its window forward; this
  // process has nothing more to do.
  Forwarded,
  // There is no session bus, or the process holding the id did not answer in
  // time: nothing was asked of anyone.
  Alone,
};

class Application {
 public:
  virtual ~Application();
  // Registers the application under `id` on the session bus, before run().
  // Gives up after `bound`: a process holding the id that is busy, stopped or
  // ending does not keep this one waiting longer.
  virtual Instance register_instance(const std::string& id, std::chrono::milliseconds bound) = 0;
  // Creates the window, runs the setup hook and serves the page until the
  // window closes. The hook runs on the loop's thread once the page has
  // loaded or at its first command, whichever comes first; no command is
  // answered before it returns. Returns the exit code (101 when the setup
  // hook fails).
  virtual int run() = 0;
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Lets a WebDriver session drive the window. Only test executables set it.
  Builder& allow_automation(bool allow);

  std::variant<std::unique_ptr<Application>, BuildError> build(Config config);

 private:
  bool dialog_ = false;
  bool automation_ = false;
  SetupHook setup_;
  CommandHandler handler_;
};

// The shell's own answer to a name that no handler takes.
std::string command_not_found(std::string_view name);

}  // namespace vx::shell
