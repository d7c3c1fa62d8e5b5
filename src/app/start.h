// The program's start routine.
#pragma once

#include "shell/shell.h"

namespace vx::app {

// What only the test executable sets; the product starts with the defaults.
struct StartOptions {
  // Lets WebDriver drive the window.
  bool allow_automation = false;
  // Extra commands, asked before the program's own.
  shell::CommandHandler extra_commands;
};

// Builds the shell application and runs its event loop; the process ends with
// the loop's exit code, or 101 when start-up or the setup hook fails.
[[noreturn]] void run_app(const StartOptions& options = {});

}  // namespace vx::app
