/*
 * Maps the shell's operation names to the enumeration and back through one table, checks a call
 * against a grant, and words the refusal message.
 */
#include "shell/grant.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vx::shell {

namespace {
// Each operation and each name appears once, so the two lookups below undo each other. The array's
// count must match the number of entries.
constexpr std::array<std::pair<Operation, std::string_view>, 19> kNames{{
    {Operation::WindowMinimize, "shell:window.minimize"},
    {Operation::WindowToggleMaximize, "shell:window.toggle_maximize"},
    {Operation::WindowClose, "shell:window.close"},
    {Operation::WindowStartDragging, "shell:window.start_dragging"},
    {Operation::WindowSetAlwaysOnTop, "shell:window.set_always_on_top"},
    {Operation::WindowIsMaximized, "shell:window.is_maximized"},
    {Operation::WindowIsAlwaysOnTop, "shell:window.is_always_on_top"},
    {Operation::EventListen, "shell:event.listen"},
    {Operation::EventUnlisten, "shell:event.unlisten"},
    {Operation::DialogOpen, "shell:dialog.open"},
    {Operation::WindowSetSize, "shell:window.set_size"},
    {Operation::WindowSetPosition, "shell:window.set_position"},
    {Operation::WindowSetTitle, "shell:window.set_title"},
    {Operation::WindowSetDecorations, "shell:window.set_decorations"},
    {Operation::WindowSetFullscreen, "shell:window.set_fullscreen"},
    {Operation::DialogMessage, "shell:dialog.message"},
    {Operation::DialogAsk, "shell:dialog.ask"},
    {Operation::DialogConfirm, "shell:dialog.confirm"},
    {Operation::DialogSave, "shell:dialog.save"},
}};
}  // namespace

// The match is exact and case-sensitive, and the "shell:" prefix is part of the name; an unknown
// name gives nothing.
std::optional<Operation> parse_operation(std::string_view name) {
  for (const auto& [op, n] : kNames) {
    if (n == name) return op;
  }
  return std::nullopt;
}

// An operation missing from the table gives an empty view.
std::string_view operation_name(Operation op) {
  for (const auto& [o, n] : kNames) {
    if (o == op) return n;
  }
  return {};
}

bool Grant::allows(Operation op, std::string_view calling_window,
                   std::string_view calling_origin) const {
  // The window label, the origin and the operation must all match exactly, so a grant with no
  // operations allows nothing.
  return calling_window == window && calling_origin == origin &&
         std::find(operations.begin(), operations.end(), op) != operations.end();
}

std::string refusal_message(std::string_view name, std::string_view window) {
  // For "shell:x" on "main" this gives: shell:x not allowed on window "main": the operation is not
  // granted to this page.
  std::string msg(name);
  msg += " not allowed on window \"";
  msg += window;
  msg += "\": the operation is not granted to this page";
  return msg;
}

}  // namespace vx::shell
