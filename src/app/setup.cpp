#include "app/setup.h"

#include <memory>
#include <variant>

#include "app/state.h"

namespace vx::app {

std::optional<std::string> setup_app(shell::App& app) {
  return setup_app_with(app, system_home_lookup());
}

std::optional<std::string> setup_app_with(shell::App& app, const HomeLookup& lookup) {
  auto resolved = resolve_data_folder(lookup, app.config().identifier);
  if (auto* message = std::get_if<std::string>(&resolved)) return *message;
  const auto& folder = std::get<std::filesystem::path>(resolved);
  if (auto error = create_data_folder(folder)) return error;

  auto state = std::make_shared<AppState>(load_app_state(folder));
  app.manage(std::move(state));
  return std::nullopt;
}

}  // namespace vx::app
