// The shell's own operations that the page may call, and the fixed grant that
// says which of them a window may run for which page origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::shell {

// Every operation the shell knows by name. The shell carries out only those
// a grant allows; the others are known so that they can be refused plainly.
enum class Operation {
  WindowMinimize,
  WindowToggleMaximize,
  WindowClose,
  WindowStartDragging,
  WindowSetAlwaysOnTop,
  WindowIsMaximized,
  WindowIsAlwaysOnTop,
  EventListen,
  EventUnlisten,
  DialogOpen,
  WindowSetSize,
  WindowSetPosition,
  WindowSetTitle,
  WindowSetDecorations,
  WindowSetFullscreen,
  DialogMessage,
  DialogAsk,
  DialogConfirm,
  DialogSave,
};

// Names as the page sends them, with the "shell:" prefix.
inline constexpr std::string_view kShellPrefix = "shell:";
std::optional<Operation> parse_operation(std::string_view name);
std::string_view operation_name(Operation op);

struct Grant {
  std::string window;  // window label, e.g. "main"
  std::string origin;  // page origin, e.g. "vexmoor://app"
  std::vector<Operation> operations;

  bool allows(Operation op, std::string_view calling_window, std::string_view calling_origin) const;
};

// The shell's refusal for a call outside the grant, or for an unknown name.
std::string refusal_message(std::string_view name, std::string_view window);

}  // namespace vx::shell
