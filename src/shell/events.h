// Where the back end sends events for the page. The shell's implementation may
// be called from any thread and never waits for the page.
#pragma once

#include <string>
#include <string_view>

namespace vx::shell {

struct EventSink {
  virtual ~EventSink();
  // `json_payload` is the payload as compact JSON text.
  virtual void emit(std::string_view event, std::string json_payload) = 0;
};

}  // namespace vx::shell
