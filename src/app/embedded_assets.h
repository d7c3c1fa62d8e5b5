// The front end's files, generated into the build from the UI build output.
#pragma once

#include <span>

#include "shell/assets.h"

namespace vx::app {

shell::AssetTable embedded_assets();
// The 32 x 32 window icon as PNG bytes; empty when the build had none.
std::span<const unsigned char> embedded_assets_icon();

}  // namespace vx::app
