// The engine-neutral parts of the shell.
#include "shell/shell.h"

namespace vx::shell {

EventSink::~EventSink() = default;
Window::~Window() = default;
Application::~Application() = default;

Request::Request(App& app, Window& window, std::string name, json::Value args, Responder respond)
    : app_(app),
      window_(window),
      name_(std::move(name)),
      args_(std::move(args)),
      respond_(std::move(respond)) {}

// A request dropped while still holding its responder answers the page with a failure naming the
// command, so the page is never left waiting; resolve, reject and take_responder empty the
// responder to prevent this.
Request::~Request() {
  if (respond_) {
    respond_(false, "command `" + name_ + "` ended without an answer");
  }
}

// Returns null when the args are not an object or lack the key; the pointer points into args_ and
// lives only as long as this Request.
const json::Value* Request::find_arg(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

// Example: key "path", command "open" and why "not a string" give: invalid args `path` for command
// `open`: not a string.
std::string Request::invalid_args(std::string_view key, std::string_view why) const {
  std::string msg = "invalid args `";
  msg += key;
  msg += "` for command `";
  msg += name_;
  msg += "`: ";
  msg += why;
  return msg;
}

void Request::resolve(const json::Value& answer) {
  if (!respond_) return;
  // The responder is moved out and cleared before it is called, so a second resolve or reject
  // returns early and the destructor sends nothing more.
  auto respond = std::move(respond_);
  respond_ = nullptr;
  respond(true, json::to_compact(answer));
}

Request::Responder Request::take_responder() {
  auto respond = std::move(respond_);
  respond_ = nullptr;
  return respond;
}

void Request::reject(std::string message) {
  if (!respond_) return;
  auto respond = std::move(respond_);
  respond_ = nullptr;
  respond(false, std::move(message));
}

Builder& Builder::plugin(Plugin p) {
  if (p == Plugin::Dialog) dialog_ = true;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::allow_automation(bool allow) {
  automation_ = allow;
  return *this;
}

std::string command_not_found(std::string_view name) {
  std::string msg = "command `";
  msg += name;
  msg += "` not found";
  return msg;
}

}  // namespace vx::shell
