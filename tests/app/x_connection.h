// A connection to the private X server for tests that look at windows of
// other programs. Any such window can go between the moment it is listed and
// the moment it is asked about, and Xlib's default handlers end the whole
// test process on the BadWindow that follows, or on a server that went away.
// Here a protocol error is kept with its connection and a lost server marks
// the connection lost; the caller decides what either means.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace vx::testing {

// One protocol error the server sent.
struct XProtocolError {
  unsigned long serial = 0;  // of the request that failed
  int code = 0;              // BadWindow, BadAtom, ...
  int request = 0;           // the request's major opcode
  unsigned long resource = 0;

  // The window (or drawable) asked about no longer exists.
  bool window_gone() const;
  std::string describe() const;
};

// Open with the display's name. Xlib locks each connection for its calls
// (XInitThreads is implicit since libX11 1.8), and the error handlers here
// are process-wide and safe to enter from any thread; one connection is still
// meant for one thread at a time, so that the errors a call sees are its own.
class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  _XDisplay* get() const { return x_; }
  // Open, and the server still there.
  bool ok() const;

  // Runs `requests` on this connection, waits until the server has handled
  // them (a request without a reply fails later, at no call in particular),
  // and answers the errors they caused, told from those of earlier requests
  // by their serial numbers.
  template <typename F>
  std::vector<XProtocolError> errors_of(F&& requests) {
    const unsigned long first = next_serial();
    requests();
    return errors_since(first);
  }

  // What the process-wide error handlers keep for this connection.
  struct State;

 private:
  unsigned long next_serial() const;
  std::vector<XProtocolError> errors_since(unsigned long first);

  _XDisplay* x_ = nullptr;
  std::shared_ptr<State> state_;
};

// A property of window `window` in 32-bit items (windows, atoms, numbers):
// empty when the window or the property is not there, or of another type.
std::vector<unsigned long> long_property(XConnection& x, unsigned long window, const char* name,
                                         unsigned long type, long most = 4096);
// A property in 8-bit items (text), empty likewise.
std::string text_property(XConnection& x, unsigned long window, const char* name, const char* type);

}  // namespace vx::testing
