#include "app/x_connection.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace vx::testing {

struct XConnection::State {
  std::deque<XProtocolError> errors;  // under the registry's mutex
  std::atomic<bool> lost{false};
};

namespace {

// Errors kept per connection for a caller that has not asked yet; older ones
// are dropped.
constexpr std::size_t kKeptErrors = 256;

// Xlib's handlers are one per process: they find the connection here. The
// handlers run inside Xlib calls, on whichever thread made them, and never
// call Xlib themselves; nothing calls Xlib while holding the mutex.
struct Registry {
  std::mutex mutex;
  std::map<Display*, std::shared_ptr<XConnection::State>> connections;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

int on_error(Display* x, XErrorEvent* e) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.connections.find(x);
  if (it == r.connections.end()) {
    // Another connection in this process: its owner's handler decides.
    auto previous = r.previous_error;
    lock.unlock();
    return previous ? previous(x, e) : 0;
  }
  XProtocolError error{e->serial, e->error_code, e->request_code, e->resourceid};
  auto& errors = it->second->errors;
  errors.push_back(error);
  if (errors.size() > kKeptErrors) errors.pop_front();
  lock.unlock();
  // A window that went is what these tests expect now and then; anything
  // else is a fault of the test's own requests, worth a line in its log.
  if (!error.window_gone()) std::fprintf(stderr, "[x] %s\n", error.describe().c_str());
  return 0;
}

std::shared_ptr<XConnection::State> state_of(Display* x) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.connections.find(x);
  return it == r.connections.end() ? nullptr : it->second;
}

// The server went away (or the connection broke). Xlib's default prints and
// ends the process; for a connection of ours the call under way fails, and so
// does every later one.
int on_io_error(Display* x) {
  if (auto state = state_of(x)) {
    if (!state->lost.exchange(true)) {
      std::fprintf(stderr, "[x] the connection to the X server was lost\n");
    }
    return 0;
  }
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    previous = registry().previous_io;
  }
  return previous ? previous(x) : 0;
}

// Called after the handler above; Xlib's own would end the process.
void on_io_exit(Display*, void*) {}

void install_handlers() {
  // Set again for every connection, in case a library put its own in
  // between; what it replaces keeps the other connections' errors.
  XErrorHandler previous_error = XSetErrorHandler(on_error);
  XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (previous_error != on_error) r.previous_error = previous_error;
  if (previous_io != on_io_error) r.previous_io = previous_io;
}

}  // namespace

bool XProtocolError::window_gone() const {
  return code == BadWindow || code == BadDrawable;
}

std::string XProtocolError::describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "X error %d for request %d (serial %lu, resource 0x%lx)", code,
                request, serial, resource);
  return text;
}

XConnection::XConnection(const std::string& display) : state_(std::make_shared<State>()) {
  install_handlers();
  x_ = XOpenDisplay(display.c_str());
  if (!x_) return;
  XSetIOErrorExitHandler(x_, on_io_exit, nullptr);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.connections[x_] = state_;
}

XConnection::~XConnection() {
  if (!x_) return;
  // Closing waits for the server's answers, whose errors still come here.
  XCloseDisplay(x_);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A connection opened meanwhile on another thread may have the same address.
  if (auto it = r.connections.find(x_); it != r.connections.end() && it->second == state_) {
    r.connections.erase(it);
  }
}

bool XConnection::ok() const {
  return x_ != nullptr && !state_->lost.load();
}

unsigned long XConnection::next_serial() const {
  return x_ ? NextRequest(x_) : 0;
}

std::vector<XProtocolError> XConnection::errors_since(unsigned long first) {
  if (!x_) return {};
  XSync(x_, False);
  std::vector<XProtocolError> out;
  std::lock_guard lock(registry().mutex);
  // Those of earlier requests can no longer be asked for.
  for (const auto& e : state_->errors) {
    if (e.serial >= first) out.push_back(e);
  }
  state_->errors.clear();
  return out;
}

namespace {

// The raw items of a property; a failed request (a window gone) reads as
// none.
template <typename Item>
std::vector<Item> read_property(XConnection& x, unsigned long window, Atom name, Atom type,
                                int format, long most) {
  std::vector<Item> items;
  if (!x.ok() || name == None) return items;
  Atom got_type = None;
  int got_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x.get(), window, name, 0, most, False, type, &got_type, &got_format,
                         &count, &after, &data) == Success &&
      data && got_type == type && got_format == format) {
    // Xlib hands 32-bit items over as longs.
    const auto* first = reinterpret_cast<const Item*>(data);
    items.assign(first, first + count);
  }
  if (data) XFree(data);
  return items;
}

}  // namespace

std::vector<unsigned long> long_property(XConnection& x, unsigned long window, const char* name,
                                         unsigned long type, long most) {
  if (!x.ok()) return {};
  return read_property<unsigned long>(x, window, XInternAtom(x.get(), name, False), type, 32, most);
}

std::string text_property(XConnection& x, unsigned long window, const char* name,
                          const char* type) {
  if (!x.ok()) return {};
  auto chars = read_property<char>(x, window, XInternAtom(x.get(), name, False),
                                   XInternAtom(x.get(), type, False), 8, 1024);
  return {chars.begin(), chars.end()};
}

}  // namespace vx::testing
