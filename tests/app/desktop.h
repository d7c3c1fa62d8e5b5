// The desktop around the window under test: a real window manager on the
// private X server, real pointer and keyboard input through the X server's
// test extension, and what the window manager says about the windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/webdriver.h"
#include "app/x_connection.h"

namespace vx::testing {

// An X window id.
using XWindowId = unsigned long;

// openbox managing a display; started() once it has taken the screen.
class WindowManager {
 public:
  WindowManager(const std::string& display, const std::filesystem::path& home);
  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool running();

 private:
  Child wm_;
  std::string error_;
};

// Real input through XTest on one display.
class XInput {
 public:
  explicit XInput(const std::string& display) : x_(display) {}

  bool ok() const { return x_.ok(); }

  void move(int x, int y);
  void button(bool down, unsigned button = 1);
  void click(int x, int y);
  // Two clicks `gap` apart (from the first release to the second press),
  // each holding the button down for `hold`, as a hand does.
  void double_click(int x, int y, std::chrono::milliseconds gap,
                    std::chrono::milliseconds hold = std::chrono::milliseconds(90));
  // Presses at (x, y), moves by (dx, dy) in steps and lets go.
  void drag(int x, int y, int dx, int dy);
  // One key by its keysym name ("Escape", "Return", "Down", "a", "slash").
  void key(const std::string& keysym_name);
  // A key with Control held ("l" for Ctrl+L).
  void control_key(const std::string& keysym_name);
  // A key with Alt held ("F4" for Alt+F4).
  void alt_key(const std::string& keysym_name);
  // Types text made of characters that have a key of their own on a US
  // layout (letters, digits and common punctuation); false if one has none.
  bool type(const std::string& text);

 private:
  void sync(std::chrono::milliseconds settle);
  void chord(unsigned long modifier_keysym, const std::string& keysym_name);
  XConnection x_;
};

// What the window manager knows about top-level windows. A window may go at
// any moment, between its listing and a question about it too: it then counts
// as not there (no title, no state).
class Desktop {
 public:
  explicit Desktop(const std::string& display) : x_(display) {}

  bool ok() const { return x_.ok(); }
  // The managed window whose title is `title`, if there is one.
  std::optional<XWindowId> find(const std::string& title);
  // Every managed window whose title is `title`.
  std::vector<XWindowId> windows(const std::string& title);
  // The title of the window that has the focus, empty when none.
  std::string active_title();
  bool hidden(XWindowId w);
  bool maximized(XWindowId w);
  // Asks the window manager to show, raise and focus the window.
  void activate(XWindowId w);
  // Asks the window manager to close the window, as its own close does.
  void close(XWindowId w);

 private:
  std::string title_of(XWindowId w);
  bool has_state(XWindowId w, const char* state);
  void send_to_manager(XWindowId w, const char* message, long first, long second);
  XConnection x_;
};

// The desktop a test of the whole program runs on: a private X server and
// sound server (WindowRig) with openbox managing the display, what the window
// manager knows, and a microphone ("Desk Mic", the default source) that the
// test speaks into.
class SpeakingDesktop {
 public:
  explicit SpeakingDesktop(const std::filesystem::path& home);
  // Why the program cannot run here; empty when everything started.
  std::string skip_reason() const;
  WindowRig& rig() { return rig_; }
  Desktop& desktop() { return *desktop_; }
  // Speaks into the microphone until the session running in `app` has a
  // slip; the session's count of slips then, 0 when none was heard.
  int speak_until_slip(WebDriverSession& app);

 private:
  WindowRig rig_;
  std::unique_ptr<WindowManager> wm_;
  std::unique_ptr<Desktop> desktop_;
  std::string microphone_;
};

}  // namespace vx::testing
