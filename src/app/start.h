// The program's start routine.
#pragma once

#include <chrono>

#include "shell/shell.h"

namespace vx::app {

// What only the test executable sets; the product starts with the defaults.
struct StartOptions {
  // Lets WebDriver drive the window.
  bool allow_automation = false;
  // Extra commands, asked before the program's own.
  shell::CommandHandler extra_commands;
};

// How long the process waits at its end for saves and threads still running.
inline constexpr std::chrono::milliseconds kExitBound{10'000};

// Builds the shell application and runs its event loop; the process ends with
// the loop's exit code, or 101 when start-up or the setup hook fails. The
// window is gone before the process finishes what is still being saved (see
// exit_when_done). When another process already uses the data folder, none of
// that happens: this one asks it to show its window and ends with 0, or, when
// it cannot reach it, says so and ends with 101.
[[noreturn]] void run_app(const StartOptions& options = {});

// Ends the process with `code` once every save and thread handed to
// channel::finish_before_exit is done, or `bound` has passed; what is left
// unfinished then is named on standard error. No static destructor runs: the
// libraries' threads may still be inside them.
[[noreturn]] void exit_when_done(int code, std::chrono::milliseconds bound = kExitBound);

}  // namespace vx::app
