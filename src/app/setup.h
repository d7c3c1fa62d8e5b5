// The setup hook that the shell runs once its window exists.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data_folder.h"
#include "beep/output.h"
#include "shell/shell.h"

namespace vx::app {

// Finds and creates the data folder, loads settings, word lists and
// statistics, and hands the AppState to the shell. The failure's message
// ends start-up with exit code 101.
std::optional<std::string> setup_app(shell::App& app);

// The audio system the beep thread plays on.
using AudioFactory = std::function<std::unique_ptr<beep::AudioSystem>()>;
std::optional<std::string> setup_app_with(shell::App& app, const HomeLookup& lookup,
                                          const AudioFactory& make_audio);

}  // namespace vx::app
