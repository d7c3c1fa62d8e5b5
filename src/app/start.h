// The program's start routine.
#pragma once

namespace vx::app {

struct StartOptions {
  // Lets WebDriver drive the window; only the test executable sets it.
  bool allow_automation = false;
};

// Builds the shell application and runs its event loop; the process ends with
// the loop's exit code, or 101 when start-up or the setup hook fails.
[[noreturn]] void run_app(const StartOptions& options = {});

}  // namespace vx::app
