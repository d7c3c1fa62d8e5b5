#include "app/desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <thread>

#include "support/audio_analysis.h"

namespace vx::testing {

using namespace std::chrono_literals;

namespace {

// The root window property a window manager sets once it runs.
bool manager_running(Display* x) {
  Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  return found;
}

std::string openbox_program() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    auto p = std::string(dir) + "/openbox";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

WindowManager::WindowManager(const std::string& display, const std::filesystem::path& home) {
  auto program = openbox_program();
  if (program.empty()) {
    error_ = "openbox is not installed (package openbox)";
    return;
  }
  std::filesystem::create_directories(home);
  wm_ = Child({program, "--sm-disable"},
              environment_with({{"DISPLAY", display},
                                {"HOME", home.string()},
                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                {"XDG_CACHE_HOME", (home / "cache").string()}}));
  Display* x = XOpenDisplay(display.c_str());
  if (!x) {
    error_ = "cannot open display " + display;
    return;
  }
  auto until = std::chrono::steady_clock::now() + 15s;
  while (!manager_running(x)) {
    if (std::chrono::steady_clock::now() > until) {
      error_ = "openbox did not take the screen";
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(x);
}

bool WindowManager::running() {
  return wm_.running() && !wm_.wait(0ms);
}

XInput::XInput(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}

XInput::~XInput() {
  if (x_) XCloseDisplay(x_);
}

void XInput::sync(std::chrono::milliseconds settle) {
  XSync(x_, False);
  std::this_thread::sleep_for(settle);
}

void XInput::move(int x, int y) {
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  sync(40ms);
}

void XInput::button(bool down, unsigned button) {
  XTestFakeButtonEvent(x_, button, down ? True : False, CurrentTime);
  sync(40ms);
}

void XInput::click(int x, int y) {
  move(x, y);
  XTestFakeButtonEvent(x_, 1, True, CurrentTime);
  sync(20ms);
  XTestFakeButtonEvent(x_, 1, False, CurrentTime);
  sync(40ms);
}

void XInput::double_click(int x, int y, std::chrono::milliseconds gap,
                          std::chrono::milliseconds hold) {
  move(x, y);
  XTestFakeButtonEvent(x_, 1, True, CurrentTime);
  sync(hold);
  XTestFakeButtonEvent(x_, 1, False, CurrentTime);
  sync(gap);
  XTestFakeButtonEvent(x_, 1, True, CurrentTime);
  sync(hold);
  XTestFakeButtonEvent(x_, 1, False, CurrentTime);
  sync(40ms);
}

void XInput::drag(int x, int y, int dx, int dy) {
  move(x, y);
  button(true);
  for (int i = 1; i <= 10; ++i) move(x + dx * i / 10, y + dy * i / 10);
  button(false);
}

void XInput::key(const std::string& keysym_name) {
  KeySym sym = XStringToKeysym(keysym_name.c_str());
  KeyCode code = XKeysymToKeycode(x_, sym);
  if (code == 0) return;
  XTestFakeKeyEvent(x_, code, True, CurrentTime);
  XTestFakeKeyEvent(x_, code, False, CurrentTime);
  sync(30ms);
}

void XInput::chord(unsigned long modifier_keysym, const std::string& keysym_name) {
  KeyCode modifier = XKeysymToKeycode(x_, modifier_keysym);
  KeyCode code = XKeysymToKeycode(x_, XStringToKeysym(keysym_name.c_str()));
  if (code == 0) return;
  XTestFakeKeyEvent(x_, modifier, True, CurrentTime);
  XTestFakeKeyEvent(x_, code, True, CurrentTime);
  XTestFakeKeyEvent(x_, code, False, CurrentTime);
  XTestFakeKeyEvent(x_, modifier, False, CurrentTime);
  sync(30ms);
}

void XInput::control_key(const std::string& keysym_name) {
  chord(XK_Control_L, keysym_name);
}

void XInput::alt_key(const std::string& keysym_name) {
  chord(XK_Alt_L, keysym_name);
}

bool XInput::type(const std::string& text) {
  static const std::map<char, const char*> named = {
      {'/', "slash"}, {'.', "period"},     {'-', "minus"}, {'_', "underscore"},
      {' ', "space"}, {'~', "asciitilde"}, {',', "comma"}, {'!', "exclam"}};
  KeyCode shift = XKeysymToKeycode(x_, XK_Shift_L);
  for (char c : text) {
    std::string name;
    if (auto it = named.find(c); it != named.end()) {
      name = it->second;
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      name = std::string(1, c);
    } else {
      return false;
    }
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode code = XKeysymToKeycode(x_, sym);
    if (code == 0) return false;
    // The keysym is on the key's first level, or on its shifted one.
    bool shifted = XkbKeycodeToKeysym(x_, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(x_, shift, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(x_, shift, False, CurrentTime);
    sync(15ms);
  }
  return true;
}

Desktop::Desktop(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}

Desktop::~Desktop() {
  if (x_) XCloseDisplay(x_);
}

std::string Desktop::title_of(XWindowId w) {
  Atom name = XInternAtom(x_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(x_, w, name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

std::optional<XWindowId> Desktop::find(const std::string& title) {
  auto found = windows(title);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<XWindowId> Desktop::windows(const std::string& title) {
  Atom list = XInternAtom(x_, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<XWindowId> found;
  if (XGetWindowProperty(x_, DefaultRootWindow(x_), list, 0, 4096, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    auto* managed = reinterpret_cast<Window*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      if (title_of(managed[i]) == title) found.push_back(managed[i]);
    }
  }
  if (data) XFree(data);
  return found;
}

std::string Desktop::active_title() {
  Atom active = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(x_, DefaultRootWindow(x_), active, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1) {
    Window w = *reinterpret_cast<Window*>(data);
    if (w != 0) title = title_of(w);
  }
  if (data) XFree(data);
  return title;
}

bool Desktop::has_state(XWindowId w, const char* state) {
  Atom prop = XInternAtom(x_, "_NET_WM_STATE", False);
  Atom wanted = XInternAtom(x_, state, False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(x_, w, prop, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
  }
  if (data) XFree(data);
  return found;
}

bool Desktop::hidden(XWindowId w) {
  return has_state(w, "_NET_WM_STATE_HIDDEN");
}

bool Desktop::maximized(XWindowId w) {
  return has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") &&
         has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

void Desktop::send_to_manager(XWindowId w, const char* message, long first, long second) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x_, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = first;
  e.xclient.data.l[1] = second;
  XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &e);
  XSync(x_, False);
}

void Desktop::activate(XWindowId w) {
  // From a pager: the window manager obeys.
  send_to_manager(w, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
}

void Desktop::close(XWindowId w) {
  send_to_manager(w, "_NET_CLOSE_WINDOW", CurrentTime, 2);
}

SpeakingDesktop::SpeakingDesktop(const std::filesystem::path& home) {
  if (!rig_.skip_reason().empty()) return;
  wm_ = std::make_unique<WindowManager>(rig_.xvfb().display(), home / "wm");
  if (!wm_->started()) return;
  microphone_ = rig_.pulse().add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  rig_.pulse().set_default_source("desk");
  desktop_ = std::make_unique<Desktop>(rig_.xvfb().display());
}

std::string SpeakingDesktop::skip_reason() const {
  if (!rig_.skip_reason().empty()) return rig_.skip_reason();
  if (!wm_->started()) return wm_->error();
  if (!desktop_->ok()) return "cannot open the display";
  return {};
}

int SpeakingDesktop::speak_until_slip(WebDriverSession& app) {
  const auto block = loud_s16_block(1600);
  int total = 0;
  for (int i = 0; i < 300 && total == 0; ++i) {
    PulseServer::feed_pipe(microphone_, block);
    std::this_thread::sleep_for(100ms);
    auto snapshot = post_command(app, "session_snapshot");
    if (snapshot.contains("ok") && snapshot["ok"].is_object()) {
      total = snapshot["ok"]["total"].get<int>();
    }
  }
  return total;
}

}  // namespace vx::testing
