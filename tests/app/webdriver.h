// Drives the real window under a private X server: Xvfb, WebKitWebDriver and
// a WebDriver session on the automation build of the program. The protocol is
// plain HTTP with JSON, spoken here over a socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ci.h"
#include "support/pulse_server.h"
#include "support/temp_folder.h"

namespace vx::testing {

using Json = nlohmann::json;

// A child process with its own environment; killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::vector<int>& keep_fds = {}, const std::filesystem::path& stderr_file = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the process to end; its exit code, or 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
};

// The environment of this process with some names replaced (an empty value
// removes the name).
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& changes);

// What a program wrote into its log: the text, its end when it is long, or
// "nothing".
std::string printed(const std::filesystem::path& log);

// A private X server on a free display. It counts as started once it has
// reported its display; a server that ends first, or does not report within
// the safety net, gives an error that holds what it printed.
class Xvfb {
 public:
  Xvfb();
  bool started() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  TempFolder logs_;
  Child server_;
  std::string display_;
  std::string error_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer http(const std::string& method, int port, const std::string& path,
                const std::string& body = {});

// A WebDriver session on `binary`, run by WebKitWebDriver with `env`.
class WebDriverSession {
 public:
  // The driver's and the program's error output goes to `stderr_file` when
  // one is given, else to a file of its own; a session that cannot start
  // says what they printed.
  WebDriverSession(const std::string& binary, std::map<std::string, std::string> env,
                   const std::filesystem::path& stderr_file = {});
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  bool started() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  // The value of a WebDriver command; throws std::runtime_error on a
  // WebDriver error.
  Json command(const std::string& method, const std::string& path, const Json& body = nullptr);
  // Runs `script` as the body of an async function and returns its result.
  Json run(const std::string& script);
  // The page after it loaded and its script set its start-up going; throws
  // std::runtime_error when it has not after `limit`.
  void wait_for_page(std::chrono::milliseconds limit = kSafetyNet);

  // The program's process and everything it started (the web processes).
  pid_t app_pid() const;
  std::vector<pid_t> app_processes() const;

 private:
  TempFolder logs_;
  std::filesystem::path log_;
  Child driver_;
  int port_ = 0;
  std::string session_;
  std::string error_;
};

// The program's environment in a window test: home, data, config and cache
// folders under `home`, the X display and the PulseAudio server given.
std::map<std::string, std::string> app_environment(const std::filesystem::path& home,
                                                   const std::string& display,
                                                   const std::string& pulse_server);

// What the program needs to start: a private X server and a private
// PulseAudio server whose default sink is "speakers".
class WindowRig {
 public:
  WindowRig();
  // Why the program cannot run here; empty when both servers run.
  const std::string& skip_reason() const { return skip_reason_; }
  Xvfb& xvfb() { return xvfb_; }
  PulseServer& pulse() { return *pulse_; }
  // The program's environment with its folders under `home`.
  std::map<std::string, std::string> environment(const std::filesystem::path& home) const {
    return app_environment(home, xvfb_.display(), pulse_->address());
  }

 private:
  Xvfb xvfb_;
  std::unique_ptr<PulseServer> pulse_;
  std::string skip_reason_;
};

// Posts one message through the page's channel: {ok: answer} or {error: text}.
Json post_command(WebDriverSession& session, const std::string& cmd,
                  const Json& args = Json::object());

// The value of the page's expression `expression` once it is neither null nor
// undefined, or null after `limit`: what the page makes of real input comes
// when a busy machine gets to it.
Json page_value_once_set(WebDriverSession& session, const std::string& expression,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// Where the page's top left corner is on the screen: `move_pointer` puts the
// real pointer near the screen point (x, y), then on it, and the page says
// where it saw it. Nothing when the page saw no pointer.
std::optional<std::pair<int, int>> page_origin_on_screen(
    WebDriverSession& session, const std::function<void(int, int)>& move_pointer, int x, int y);

// Whether the process has ended (reaped, or a zombie its parent has not
// reaped yet).
bool process_ended(pid_t pid);

// Resident memory of a process in bytes (VmRSS), 0 when it is gone.
std::uint64_t resident_bytes(pid_t pid);
// Its proportional share (Pss): pages shared with other processes, such as
// the engine's libraries, count once across all of them.
std::uint64_t proportional_bytes(pid_t pid);

}  // namespace vx::testing
