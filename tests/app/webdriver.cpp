/*
 * Starts and drives the outside processes that a window test needs: a headless X server,
 * WebKitWebDriver and the program it launches. It also talks plain HTTP to the driver and reads
 * process facts from /proc. Child owns one spawned pid in its own process group, and stopping it
 * signals that whole group. Xvfb and WebDriverSession record failures in error_ instead of
 * throwing, so callers check started() or error_ before use. Page scripts go through
 * WebDriverSession::run, which post_command, page_value_once_set and page_origin_on_screen all
 * build on.
 */
#include "app/webdriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vx::testing {

namespace {

using namespace std::chrono_literals;

// Tries each PATH entry in order and returns the first executable match, using "/usr/bin:/bin"
// when PATH is unset. An empty entry yields a bare name, which is checked against the current
// directory.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Binding port 0 lets the kernel choose an unused loopback port, which is then read back. The
// socket is closed so that the driver can bind the port itself.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened gives an empty string, which process_ended and printed rely on.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Trailing newlines and spaces are trimmed first, so a log holding only blank lines reads as
// "nothing". A 10000-character log becomes "..." plus its last 4000 characters.
std::string printed(const std::filesystem::path& log) {
  std::string text = read_text(log);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return "nothing";
  // The end of a long log says most about why it stopped.
  constexpr std::size_t kMost = 4000;
  if (text.size() > kMost) text = "..." + text.substr(text.size() - kMost);
  return text;
}

namespace {

// The stat line reads "pid (comm) state ppid ...". The last ')' is used because comm may itself
// hold spaces or parentheses, and +2 skips ") " to reach the state letter. An unreadable stat
// gives -1.
pid_t parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close_paren + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Scans every numeric /proc entry, so the cost grows with the number of processes. It finds direct
// children only. A process that vanishes mid-scan reads as parent -1 and is skipped.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

}  // namespace

// The child's environment is exactly env, not a copy of this process's environment. args[0] is
// used as a path, with no PATH search, so callers pass the full path that find_program returned.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::vector<int>& keep_fds, const std::filesystem::path& stderr_file) {
  std::vector<char*> args;
  // The spawn API takes char* const[] but does not write through it, and the pointers stay valid
  // until posix_spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Because devnull has close-on-exec, only the dup2 copies on 0, 1 and 2 survive into the child.
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  if (stderr_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  } else {
    // The open runs in the child before exec, and O_TRUNC starts the log fresh on each spawn.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  for (int fd : keep_fds) {
    // Clears close-on-exec on the descriptor the child must keep.
    int flags = fcntl(fd, F_GETFD);
    fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that stopping it reaches whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the group id equal the child's pid, which is why stop can signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(devnull);
  // Close-on-exec is set again so that later spawns do not inherit these descriptors.
  for (int fd : keep_fds) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  pid_ = pid;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) {
  other.pid_ = -1;
}
// Whatever child this object held is stopped before it takes over the other's pid.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}
Child::~Child() {
  stop();
}

// Polls waitpid every 10 ms until the child is reaped or the limit passes, then clears pid_ on
// reaping. A signal death maps to 128 plus the signal, so SIGKILL (9) gives 137. With a 0 ms limit
// it checks exactly once.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// SIGTERM goes to the whole group, with three seconds to end, then SIGKILL and three more seconds.
// pid_ is cleared either way.
void Child::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // A successful wait already set pid_ to -1. On this path it still holds the pid, so the SIGKILL
  // reaches the group.
  if (!wait(3s)) {
    kill(-pid_, SIGKILL);
    wait(3s);
  }
  pid_ = -1;
}

// Entries without '=' are skipped, and emplace keeps the first of any duplicate names. An empty
// value in changes removes the variable, so {"WAYLAND_DISPLAY", ""} unsets it rather than setting
// it empty.
std::map<std::string, std::string> environment_with(
    const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  return env;
}

Xvfb::Xvfb() {
  auto xvfb = find_program("Xvfb");
  if (!xvfb) {
    error_ = "Xvfb is not installed (package xvfb)";
    return;
  }
  int fds[2];
  // Both ends get close-on-exec so that only the write end, passed through keep_fds, reaches Xvfb.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("Xvfb: pipe failed: ") + std::strerror(errno);
    return;
  }
  const auto log = logs_.path() / "xvfb.log";
  try {
    server_ = Child({*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                     "-nolisten", "tcp"},
                    environment_with({}), {fds[1]}, log);
  } catch (const std::exception& e) {
    close(fds[0]);
    close(fds[1]);
    error_ = e.what();
    return;
  }
  // Only Xvfb holds the write end after this close, so its exit shows up as end of file on fds[0].
  close(fds[1]);
  // Xvfb writes its display number once it accepts clients, and the pipe
  // reaches its end when Xvfb ends before that.
  const auto began = std::chrono::steady_clock::now();
  std::string number;
  bool ended = false;
  pollfd p{fds[0], POLLIN, 0};
  // The 200 ms poll timeout lets the kSafetyNet limit be checked even when Xvfb writes nothing.
  while (number.find('\n') == std::string::npos && !ended &&
         std::chrono::steady_clock::now() - began < kSafetyNet) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const auto n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      number.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ended = true;
    }
  }
  close(fds[0]);
  if (number.find('\n') != std::string::npos) {
    // For example, "99\n" gives ":99".
    display_ = ":" + number.substr(0, number.find('\n'));
    return;
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  if (ended) {
    // Reaping here supplies an exit code for the message, if the process has already gone.
    const auto code = server_.wait(5s);
    error_ = "Xvfb ended before it reported its display" +
             (code ? " (exit code " + std::to_string(*code) + ")" : std::string());
  } else {
    error_ = "Xvfb did not report its display within " + std::to_string(waited.count()) + " s";
  }
  error_ += "; Xvfb printed: " + printed(log);
  server_.stop();
}

// A minimal HTTP/1.1 client for loopback. A refused connection returns a default HttpAnswer, which
// the driver start-up loop treats as not ready yet. "Connection: close" means the server's close
// also ends the read loop.
HttpAnswer http(const std::string& method, int port, const std::string& path,
                const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send stops sending, but whatever the server answers is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[65536];
  while (true) {
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
    // Stop once the whole body announced by Content-Length is in.
    auto head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    auto head = response.substr(0, head_end);
    // Only this copy of the header is lowercased, so the header match ignores case while the body
    // keeps its bytes.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto cl = head.find("content-length:");
    if (cl != std::string::npos &&
        response.size() >= head_end + 4 + std::stoul(head.substr(cl + 15))) {
      break;
    }
  }
  close(fd);
  HttpAnswer answer;
  // "HTTP/1.1 " is 9 characters, so the status digits begin at offset 9 and atoi stops at the
  // space after them.
  if (response.size() > 12) answer.status = std::atoi(response.c_str() + 9);
  auto head_end = response.find("\r\n\r\n");
  if (head_end != std::string::npos) answer.body = response.substr(head_end + 4);
  return answer;
}

WebDriverSession::WebDriverSession(const std::string& binary,
                                   std::map<std::string, std::string> env,
                                   const std::filesystem::path& stderr_file)
    : log_(stderr_file.empty() ? logs_.path() / "webdriver.log" : stderr_file) {
  auto driver = find_program("WebKitWebDriver");
  if (!driver) {
    error_ = "WebKitWebDriver is not installed (package webkit2gtk-driver)";
    return;
  }
  port_ = free_port();
  // A spawn failure throws out of this constructor, unlike the not-installed case, which only sets
  // error_.
  driver_ = Child({*driver, "--port=" + std::to_string(port_)}, env, {}, log_);
  // The driver answers on its port once it serves.
  const auto began = std::chrono::steady_clock::now();
  // A refused connection or any non-200 answer means not ready. Each 50 ms round also checks once
  // whether the driver has already exited.
  while (http("GET", port_, "/status").status != 200) {
    if (const auto code = driver_.wait(0ms)) {
      error_ = "WebKitWebDriver ended at start (exit code " + std::to_string(*code) +
               "); it printed: " + printed(log_);
      return;
    }
    if (std::chrono::steady_clock::now() - began > kSafetyNet) {
      error_ = "WebKitWebDriver did not answer on its port within " +
               std::to_string(kSafetyNet.count()) + " s; it printed: " + printed(log_);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
  // Answered once the program has started and its window's page is there.
  auto answer = http("POST", port_, "/session", caps.dump());
  // Parsing without exceptions marks bad JSON as discarded, which the check below catches.
  auto reply = Json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || reply.is_discarded() || !reply.contains("value") ||
      !reply["value"].contains("sessionId")) {
    error_ = "no WebDriver session: " + answer.body +
             "; the driver and the program printed: " + printed(log_);
    return;
  }
  // A non-empty session_ marks success, and the destructor ends the session only in that case.
  session_ = reply["value"]["sessionId"].get<std::string>();
}

// The destructor body runs before the members are destroyed, so the DELETE reaches the driver
// while driver_ is still running.
WebDriverSession::~WebDriverSession() {
  if (!session_.empty()) http("DELETE", port_, "/session/" + session_);
}

// A null body is sent as "{}". A reply without JSON "value" throws with the status and raw body. A
// non-200 answer throws with the driver's error value.
Json WebDriverSession::command(const std::string& method, const std::string& path,
                               const Json& body) {
  auto answer = http(method, port_, "/session/" + session_ + path,
                     body.is_null() ? std::string("{}") : body.dump());
  auto reply = Json::parse(answer.body, nullptr, false);
  if (reply.is_discarded() || !reply.contains("value")) {
    throw std::runtime_error(method + " " + path + ": no answer (" + std::to_string(answer.status) +
                             ") " + answer.body);
  }
  if (answer.status != 200) {
    throw std::runtime_error(method + " " + path + ": " + reply["value"].dump());
  }
  return reply["value"];
}

// execute/async passes its callback as the last argument. The wrapper turns any value into {ok}
// and any throw or rejection into {error}. undefined becomes null so that "ok" survives JSON
// encoding.
Json WebDriverSession::run(const std::string& script) {
  std::string wrapped = "const done = arguments[arguments.length - 1];\n(async () => {\n" + script +
                        "\n})().then((v) => done({ok: v === undefined ? null : v}),"
                        " (e) => done({error: String(e && e.message || e)}));";
  auto value = command("POST", "/execute/async", {{"script", wrapped}, {"args", Json::array()}});
  if (value.contains("error")) throw std::runtime_error("script failed: " + value["error"].dump());
  return value["ok"];
}

// Polls every 50 ms until the document is complete and the page's __vexmoorEvent function exists.
// The limit in the message is truncated, so 1500 ms reads as "1 s".
void WebDriverSession::wait_for_page(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto state = command("POST", "/execute/sync",
                         {{"script",
                           "return document.readyState === 'complete' && "
                           "typeof window.__vexmoorEvent === 'function';"},
                          {"args", Json::array()}});
    if (state == true) return;
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error(
          "the page did not load within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Returns the first direct child of the driver that the /proc scan finds, or -1 when there is
// none.
pid_t WebDriverSession::app_pid() const {
  auto children = children_of(driver_.pid());
  return children.empty() ? -1 : children.front();
}

std::vector<pid_t> WebDriverSession::app_processes() const {
  std::vector<pid_t> all;
  pid_t app = app_pid();
  if (app <= 0) return all;
  all.push_back(app);
  // The index loop walks the list breadth-first while it grows. Iterators would be invalidated by
  // push_back.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : children_of(all[i])) all.push_back(child);
  }
  return all;
}

// A missing stat counts as ended, and so does state Z, a zombie that has exited but is not yet
// reaped.
bool process_ended(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

std::uint64_t resident_bytes(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   1234 kB". stoull skips the spaces and stops at " kB", giving
    // 1234 × 1024 bytes. 0 is returned when the line is absent.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::uint64_t proportional_bytes(pid_t pid) {
  std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(rollup, line)) {
    // Same kB parsing as resident_bytes, applied to the Pss line of smaps_rollup.
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4)) * 1024;
  }
  return 0;
}

std::map<std::string, std::string> app_environment(const std::filesystem::path& home,
                                                   const std::string& display,
                                                   const std::string& pulse_server) {
  auto h = home.string();
  // HOME and the XDG directories all sit under home. The empty WAYLAND_DISPLAY removes that
  // variable, and GDK_BACKEND=x11 points GTK at the given display. An empty pulse_server would
  // likewise remove PULSE_SERVER.
  return environment_with({{"DISPLAY", display},
                           {"HOME", h},
                           {"XDG_DATA_HOME", h + "/data"},
                           {"XDG_CONFIG_HOME", h + "/config"},
                           {"XDG_CACHE_HOME", h + "/cache"},
                           {"PULSE_SERVER", pulse_server},
                           {"WAYLAND_DISPLAY", ""},
                           {"GDK_BACKEND", "x11"},
                           {"NO_AT_BRIDGE", "1"}});
}

// Each step sets skip_reason_ on failure and stops, so later steps run only when earlier ones
// started.
WindowRig::WindowRig() {
  if (!xvfb_.started()) {
    skip_reason_ = xvfb_.error();
    return;
  }
  // The beep thread needs an output device, or the application ends.
  pulse_ = std::make_unique<PulseServer>();
  if (!pulse_->started()) {
    skip_reason_ = pulse_->skip_reason();
    return;
  }
  pulse_->add_null_sink("speakers", "Speakers");
  pulse_->set_default_sink("speakers");
}

// Sends {cmd, args} to the page's vexmoor message handler and returns the page's {ok} or {error}
// object without unwrapping it. Values thrown that are not Errors are prefixed so that they can be
// told apart.
Json post_command(WebDriverSession& session, const std::string& cmd, const Json& args) {
  Json message = {{"cmd", cmd}, {"args", args}};
  return session.run(
      "try { return {ok: await window.webkit.messageHandlers.vexmoor"
      ".postMessage(" +
      message.dump() +
      ")}; } catch (e) { return {error: e instanceof Error ? e.message : "
      "'not an Error: ' + String(e)}; }");
}

// The expression is pasted in verbatim and evaluated every 20 ms by the page's own clock. It
// returns the first value that is neither null nor undefined, or null once the limit passes.
Json page_value_once_set(WebDriverSession& session, const std::string& expression,
                         std::chrono::milliseconds limit) {
  return session.run("const end = Date.now() + " + std::to_string(limit.count()) +
                     ";\n"
                     "for (;;) {\n"
                     "  const v = (" +
                     expression +
                     ");\n"
                     "  if (v !== null && v !== undefined) return v;\n"
                     "  if (Date.now() > end) return null;\n"
                     "  await new Promise((r) => setTimeout(r, 20));\n"
                     "}");
}

// The viewport origin is the screen point minus the clientX and clientY the page reports. Moving
// to (400, 300) when the page sees (380, 220) gives an origin of (20, 80). The mousemove listener
// is installed only once per page, through the __vxPointerHook flag.
std::optional<std::pair<int, int>> page_origin_on_screen(
    WebDriverSession& session, const std::function<void(int, int)>& move_pointer, int x, int y) {
  session.run(R"JS(
    if (!window.__vxPointerHook) {
      window.__vxPointerHook = true;
      document.addEventListener('mousemove', (e) => { window.__vxPointer = [e.clientX, e.clientY]; });
    }
    window.__vxPointer = null;
  )JS");
  // A move the page sees for sure (the pointer may be on the point already),
  // and once it has, the move to the point itself: the page tells the second
  // apart from the first.
  move_pointer(x - 5, y);
  if (page_value_once_set(session, "window.__vxPointer").is_null()) return std::nullopt;
  // Clearing the value here ensures the next value read comes from the second move.
  session.run("window.__vxPointer = null;");
  move_pointer(x, y);
  const auto seen = page_value_once_set(session, "window.__vxPointer");
  if (!seen.is_array()) return std::nullopt;
  return std::pair{x - seen[0].get<int>(), y - seen[1].get<int>()};
}

}  // namespace vx::testing
