// The command dispatcher: the page's commands by name, their inputs read from
// the request, their bodies run on the main thread.
#pragma once

#include <span>
#include <string_view>

#include "shell/shell.h"

namespace vx::app {

// True when the name is one of the program's commands (the request is then
// answered), false when the shell should answer that it has none such.
bool invoke_handler(shell::Request& request);

// The names the dispatcher answers, in alphabetical order.
std::span<const std::string_view> command_names();

}  // namespace vx::app
