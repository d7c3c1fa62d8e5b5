// The fixed description of the program that the shell is started with.
#pragma once

#include <span>
#include <string>

#include "app/identity.h"
#include "shell/shell.h"

namespace vx::app {

inline constexpr const char* kScheme = "vexmoor";

// The page's content security policy.
std::string content_security_policy();

// The grant of window "main" for the page's origin.
shell::Grant main_window_grant();

shell::Config build_app_context(shell::AssetTable assets, std::span<const unsigned char> icon_png);

}  // namespace vx::app
