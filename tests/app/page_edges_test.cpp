// The page at the edges of what it may do, in the real window: it reaches no
// server on this machine, and messages the command channel cannot take are
// refused without harm to the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/webdriver.h"
#include "settings/settings.h"
#include "support/ci.h"
#include "support/pulse_server.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// Counts the connections made to one port of the loopback addresses.
class LoopbackListener {
 public:
  // On `port` when it can be had, else on any free port.
  explicit LoopbackListener(int port) {
    v4_ = listen_on(AF_INET, port);
    if (v4_ < 0) v4_ = listen_on(AF_INET, 0);
    if (v4_ < 0) return;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(v4_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    v6_ = listen_on(AF_INET6, port_);  // where there is IPv6; the name may resolve to ::1 too
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  static int listen_on(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int ok = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (ok != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
      if (::poll(fds, v6_ >= 0 ? 2 : 1, 50) <= 0) continue;
      for (const auto& p : fds) {
        if (p.fd < 0 || !(p.revents & POLLIN)) continue;
        int c = ::accept(p.fd, nullptr, nullptr);
        if (c >= 0) {
          ++connections_;
          ::close(c);
        }
      }
    }
  }

  int v4_ = -1;
  int v6_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PageEdgesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempFolder>();
    rig_ = std::make_unique<WindowRig>();
    if (!rig_->skip_reason().empty()) return;
    session_ =
        std::make_unique<WebDriverSession>(VX_AUTOMATION_BINARY, rig_->environment(home_->path()));
    if (session_->started()) session_->wait_for_page();
  }
  static void TearDownTestSuite() {
    session_.reset();
    rig_.reset();
    home_.reset();
  }
  void SetUp() override {
    if (!rig_->skip_reason().empty()) VX_UNAVAILABLE(rig_->skip_reason());
    ASSERT_TRUE(session_->started()) << session_->error();
  }
  // The program still answers its commands as before.
  static void expect_answering() {
    auto got = post_command(*session_, "get_settings");
    ASSERT_TRUE(got.contains("ok")) << got;
    EXPECT_EQ(got["ok"], Json::parse(settings::respond_settings(settings::Settings{})));
  }

  static inline std::unique_ptr<TempFolder> home_;
  static inline std::unique_ptr<WindowRig> rig_;
  static inline std::unique_ptr<WebDriverSession> session_;
};

// The engine resolves every *.localhost name to this machine: an image or a
// sound from such an address must not reach whatever listens there.
TEST_F(PageEdgesTest, AnImageOrSoundFromALocalhostNameReachesNoServer) {
  // A source naming the host without a port allows only port 80, so that is
  // where a server must listen to be reached (root may take it in CI).
  LoopbackListener listener(80);
  ASSERT_GT(listener.port(), 0);
  if (listener.port() != 80)
    std::fprintf(stderr, "port 80 is taken or not ours: the check is weaker\n");
  const std::string base = "http://asset.localhost:" + std::to_string(listener.port());
  auto got = session_->run(R"JS(
    const base = )JS" + Json(base).dump() +
                           R"JS(;
    const violations = [];
    document.addEventListener('securitypolicyviolation',
                              (e) => violations.push(e.effectiveDirective));
    const load = (el, src) => new Promise((resolve) => {
      const t = setTimeout(() => resolve('no answer'), 3000);
      const done = (what) => () => { clearTimeout(t); resolve(what); };
      el.onload = el.oncanplay = done('loaded');
      el.onerror = done('error');
      el.src = src;
      document.body.appendChild(el);
    });
    const img = await load(new Image(), base + '/x.png');
    const audio = await load(document.createElement('audio'), base + '/x.mp3');
    const asset = await load(new Image(), 'asset://localhost/x.png');
    await new Promise((r) => setTimeout(r, 300));
    return {img, audio, asset, violations};
  )JS");
  EXPECT_NE(got["img"], "loaded") << got;
  EXPECT_NE(got["audio"], "loaded") << got;
  EXPECT_NE(got["asset"], "loaded") << got;
  const std::string v = got["violations"].dump();
  EXPECT_NE(v.find("img-src"), std::string::npos) << v;
  EXPECT_NE(v.find("media-src"), std::string::npos) << v;
  // Whatever the page saw, the server must have seen nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(listener.connections(), 0);
}

// Posts {cmd, args} with args made by `make_args` in the page; the answer, the
// error, or "no answer" when the post does not settle within 5 s.
Json post_from_page(WebDriverSession& session, const std::string& cmd,
                    const std::string& make_args) {
  return session.run(R"JS(
    const args = (() => { )JS" +
                     make_args + R"JS( })();
    try {
      const answer = await Promise.race([
          window.webkit.messageHandlers.vexmoor.postMessage({cmd: )JS" +
                     Json(cmd).dump() +
                     R"JS(, args}),
          new Promise((r) => setTimeout(() => r('no answer'), 5000))]);
      return {answer};
    } catch (e) { return {error: String(e && e.message || e)}; }
  )JS");
}

// A function cannot cross the channel. The engine drops such a post before
// it reaches the program; the program must not suffer from the context the
// engine releases with it, and goes on answering.
TEST_F(PageEdgesTest, AMessageHoldingAFunctionGetsNoAnswer) {
  auto got = post_from_page(*session_, "get_settings", "return {f: () => 1};");
  EXPECT_TRUE(got.contains("error") || got["answer"] == "no answer") << got;
  expect_answering();
}

// Arguments nested past the reader's limit are refused as a malformed
// message; deeper still, the engine itself drops the post. Either way the
// program goes on answering.
TEST_F(PageEdgesTest, ArgumentsNestedTooDeepAreRefused) {
  const std::string nest =
      "let deep = 0; for (let i = 0; i < N; ++i) deep = [deep];"
      " return {phrase: deep, tier: 'mild'};";
  auto refused = post_from_page(*session_, "add_word", "const N = 1000; " + nest);
  EXPECT_EQ(refused, Json({{"error", "invalid message: expected {cmd: string, args: object}"}}))
      << refused;
  auto deeper = post_from_page(*session_, "add_word", "const N = 100000; " + nest);
  EXPECT_FALSE(deeper.contains("answer") && deeper["answer"] != "no answer") << deeper;
  expect_answering();
}

}  // namespace
}  // namespace vx::testing
