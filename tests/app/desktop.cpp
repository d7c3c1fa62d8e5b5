/*
 * Sets up and drives a desktop for whole-program tests on a private X display. WindowManager
 * starts openbox with its home and XDG folders under a given path, then polls until openbox marks
 * the root window, recording an error at the first failure. XInput fakes pointer and key events
 * through XTest. After each event it flushes with XSync and sleeps, so the server and clients can
 * react before the next one. Desktop reads the window manager's root and window properties and
 * asks it to activate or close windows by sending client messages to the root. SpeakingDesktop
 * builds the rig, window manager, microphone source and Desktop in that order, and stops at the
 * first failure.
 */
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
bool manager_running(XConnection& x) {
  // The id is read with room for one value; exactly one returned means the property is set.
  return long_property(x, DefaultRootWindow(x.get()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1)
             .size() == 1;
}

// Tries three fixed folders in order and returns the first executable openbox; empty when none,
// which the constructor reports as an error.
std::string openbox_program() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    auto p = std::string(dir) + "/openbox";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

// error_ stays empty only if openbox was found, the display opened and the root was marked in
// time; each failure path sets it and returns, so started() is the one check callers need.
WindowManager::WindowManager(const std::string& display, const std::filesystem::path& home) {
  auto program = openbox_program();
  if (program.empty()) {
    error_ = "openbox is not installed (package openbox)";
    return;
  }
  // The log file goes inside home, so the folder must exist before the child starts.
  std::filesystem::create_directories(home);
  const auto log = home / "openbox.log";
  // HOME and both XDG folders point under home, so openbox looks up its config and cache there
  // rather than in the tester's own folders.
  wm_ = Child({program, "--sm-disable"},
              environment_with({{"DISPLAY", display},
                                {"HOME", home.string()},
                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                {"XDG_CACHE_HOME", (home / "cache").string()}}),
              {}, log);
  XConnection x(display);
  if (!x.ok()) {
    error_ = "cannot open display " + display;
    return;
  }
  // Running once it has marked the root window, unless it ended first.
  const auto began = std::chrono::steady_clock::now();
  while (!manager_running(x)) {
    // wait(0ms) polls without blocking; a value means the process has ended and holds its exit
    // code, and the log then tells why.
    if (const auto code = wm_.wait(0ms)) {
      error_ = "openbox ended before it took the screen (exit code " + std::to_string(*code) +
               "); it printed: " + printed(log);
      return;
    }
    if (!x.ok()) {
      error_ = "the X server went while openbox was starting";
      return;
    }
    // Checked after the exit and connection tests, so a crash or a lost server is reported as such
    // even when it comes late.
    if (std::chrono::steady_clock::now() - began > kSafetyNet) {
      error_ = "openbox did not take the screen within " + std::to_string(kSafetyNet.count()) +
               " s; it printed: " + printed(log);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// The child's running flag and a non-blocking wait must agree, so a process that has just exited
// counts as stopped.
bool WindowManager::running() {
  return wm_.running() && !wm_.wait(0ms);
}

// XSync sends every queued request and waits until the server has handled it; the sleep then gives
// clients time to react, and it happens even when the connection is broken.
void XInput::sync(std::chrono::milliseconds settle) {
  if (x_.ok()) XSync(x_.get(), False);
  std::this_thread::sleep_for(settle);
}

void XInput::move(int x, int y) {
  XTestFakeMotionEvent(x_.get(), -1, x, y, CurrentTime);
  sync(40ms);
}

void XInput::button(bool down, unsigned button) {
  XTestFakeButtonEvent(x_.get(), button, down ? True : False, CurrentTime);
  sync(40ms);
}

// The press is held 20 ms before release; the 40 ms after release lets the click be handled before
// the next event.
void XInput::click(int x, int y) {
  move(x, y);
  XTestFakeButtonEvent(x_.get(), 1, True, CurrentTime);
  sync(20ms);
  XTestFakeButtonEvent(x_.get(), 1, False, CurrentTime);
  sync(40ms);
}

// With gap 200 ms and the default hold of 90 ms, the sequence after the move takes 90 + 200 + 90 +
// 40 = 420 ms.
void XInput::double_click(int x, int y, std::chrono::milliseconds gap,
                          std::chrono::milliseconds hold) {
  move(x, y);
  XTestFakeButtonEvent(x_.get(), 1, True, CurrentTime);
  sync(hold);
  XTestFakeButtonEvent(x_.get(), 1, False, CurrentTime);
  sync(gap);
  XTestFakeButtonEvent(x_.get(), 1, True, CurrentTime);
  sync(hold);
  XTestFakeButtonEvent(x_.get(), 1, False, CurrentTime);
  sync(40ms);
}

void XInput::drag(int x, int y, int dx, int dy) {
  move(x, y);
  button(true);
  // Ten moves with integer division: from x = 100 with dx = 25 the pointer goes to 102, 105, 107,
  // 110 and so on, ending exactly at 125 on the tenth step.
  for (int i = 1; i <= 10; ++i) move(x + dx * i / 10, y + dy * i / 10);
  button(false);
}

void XInput::key(const std::string& keysym_name) {
  KeySym sym = XStringToKeysym(keysym_name.c_str());
  KeyCode code = XKeysymToKeycode(x_.get(), sym);
  // A name with no keysym, or a keysym that no key produces, gives keycode 0, and nothing is sent.
  if (code == 0) return;
  XTestFakeKeyEvent(x_.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(x_.get(), code, False, CurrentTime);
  sync(30ms);
}

void XInput::chord(unsigned long modifier_keysym, const std::string& keysym_name) {
  KeyCode modifier = XKeysymToKeycode(x_.get(), modifier_keysym);
  KeyCode code = XKeysymToKeycode(x_.get(), XStringToKeysym(keysym_name.c_str()));
  if (code == 0) return;
  // The key's press and release are nested inside the modifier's, so the client sees the key with
  // the modifier held.
  XTestFakeKeyEvent(x_.get(), modifier, True, CurrentTime);
  XTestFakeKeyEvent(x_.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(x_.get(), code, False, CurrentTime);
  XTestFakeKeyEvent(x_.get(), modifier, False, CurrentTime);
  sync(30ms);
}

void XInput::control_key(const std::string& keysym_name) {
  chord(XK_Control_L, keysym_name);
}

void XInput::alt_key(const std::string& keysym_name) {
  chord(XK_Alt_L, keysym_name);
}

// Characters are sent one by one as they are checked, so when false is returned, the characters
// before the failing one have already been typed.
bool XInput::type(const std::string& text) {
  static const std::map<char, const char*> named = {
      {'/', "slash"}, {'.', "period"},     {'-', "minus"}, {'_', "underscore"},
      {' ', "space"}, {'~', "asciitilde"}, {',', "comma"}, {'!', "exclam"}};
  KeyCode shift = XKeysymToKeycode(x_.get(), XK_Shift_L);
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
    KeyCode code = XKeysymToKeycode(x_.get(), sym);
    if (code == 0) return false;
    // The keysym is on the key's first level, or on its shifted one.
    bool shifted = XkbKeycodeToKeysym(x_.get(), code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(x_.get(), shift, True, CurrentTime);
    XTestFakeKeyEvent(x_.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(x_.get(), code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(x_.get(), shift, False, CurrentTime);
    sync(15ms);
  }
  return true;
}

std::string Desktop::title_of(XWindowId w) {
  return text_property(x_, w, "_NET_WM_NAME", "UTF8_STRING");
}

std::optional<XWindowId> Desktop::find(const std::string& title) {
  auto found = windows(title);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Titles are compared whole, so a title that merely contains `title` does not match; a broken
// connection gives an empty list.
std::vector<XWindowId> Desktop::windows(const std::string& title) {
  std::vector<XWindowId> found;
  if (!x_.ok()) return found;
  // A window listed here may be gone by the time its title is asked for.
  for (XWindowId w :
       long_property(x_, DefaultRootWindow(x_.get()), "_NET_CLIENT_LIST", XA_WINDOW)) {
    if (title_of(w) == title) found.push_back(w);
  }
  return found;
}

std::string Desktop::active_title() {
  if (!x_.ok()) return {};
  // At most one window id is read; an absent property or None means no window has the focus, which
  // gives an empty title.
  auto active = long_property(x_, DefaultRootWindow(x_.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  return active.size() == 1 && active[0] != None ? title_of(active[0]) : std::string();
}

bool Desktop::has_state(XWindowId w, const char* state) {
  if (!x_.ok()) return false;
  // With False, the atom is interned even if the server has never seen this state name, so the
  // comparison still works.
  const Atom wanted = XInternAtom(x_.get(), state, False);
  // Up to 64 atoms of the window's state list are read and searched.
  for (auto atom : long_property(x_, w, "_NET_WM_STATE", XA_ATOM, 64)) {
    if (atom == wanted) return true;
  }
  return false;
}

bool Desktop::hidden(XWindowId w) {
  return has_state(w, "_NET_WM_STATE_HIDDEN");
}

// Counts as maximized only when both axes are; a window maximized along one axis counts as not
// maximized.
bool Desktop::maximized(XWindowId w) {
  return has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") &&
         has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

void Desktop::send_to_manager(XWindowId w, const char* message, long first, long second) {
  if (!x_.ok()) return;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x_.get(), message, False);
  // Format 32 makes data.l carry the message's long arguments; the event was zeroed above, so
  // unused fields carry nothing.
  e.xclient.format = 32;
  e.xclient.data.l[0] = first;
  e.xclient.data.l[1] = second;
  // Sent to the root window, which is always there; the window manager
  // ignores a message about a window that has gone. Waits until the server
  // has passed it on.
  x_.errors_of([&] {
    XSendEvent(x_.get(), DefaultRootWindow(x_.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  });
}

void Desktop::activate(XWindowId w) {
  // From a pager: the window manager obeys.
  send_to_manager(w, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
}

void Desktop::close(XWindowId w) {
  // Close takes the timestamp first and the source indication second, the reverse of activate's
  // order, as the two messages define them.
  send_to_manager(w, "_NET_CLOSE_WINDOW", CurrentTime, 2);
}

// Each step runs only if the one before succeeded, leaving later members unset; skip_reason checks
// in the same order, so it reaches a member only after the step that made it has run.
SpeakingDesktop::SpeakingDesktop(const std::filesystem::path& home) {
  if (!rig_.skip_reason().empty()) return;
  wm_ = std::make_unique<WindowManager>(rig_.xvfb().display(), home / "wm");
  if (!wm_->started()) return;
  // A 16000 Hz mono, signed 16-bit pipe source, made the default so the program under test records
  // from it.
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
  // Each pass feeds one block, waits 100 ms and asks for a snapshot; the loop ends at the first
  // nonzero total or after 300 passes, about 30 s of waiting.
  for (int i = 0; i < 300 && total == 0; ++i) {
    PulseServer::feed_pipe(microphone_, block);
    std::this_thread::sleep_for(100ms);
    auto snapshot = post_command(app, "session_snapshot");
    // A reply without an object under ok leaves total at 0, so the next pass speaks again.
    if (snapshot.contains("ok") && snapshot["ok"].is_object()) {
      total = snapshot["ok"]["total"].get<int>();
    }
  }
  return total;
}

}  // namespace vx::testing
