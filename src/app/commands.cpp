#include "app/commands.h"

#include <algorithm>
#include <array>

#include "app/state.h"
#include "settings/settings.h"
#include "stats/commands.h"
#include "stats/history.h"

namespace vx::app {

namespace {

using shell::Request;

void answer(Request& req, const stats::CommandError& error) {
  if (error) {
    req.reject(*error);
  } else {
    req.resolve(nullptr);
  }
}

stats::HistoryRange read_history_range(const json::Value& v) {
  std::string name = json::read_string(v);
  auto range = stats::history_range_from_name(name);
  if (!range) {
    throw json::ReadError("unknown variant `" + name +
                          "`, expected one of `today`, `week`, `month`, `all-time`");
  }
  return *range;
}

void clear_all_stats(Request& req) {
  auto& state = req.state<AppState>();
  answer(req, stats::clear_all_stats(*state.store, state.data_folder));
}

void data_folder(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(json::Value(state.data_folder.string()));
}

void delete_session(Request& req) {
  auto& state = req.state<AppState>();
  auto id = req.arg("id", json::read_string);
  answer(req, stats::delete_session(*state.store, state.data_folder, id));
}

void get_settings(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(settings::settings_to_value(state.settings->snapshot()));
}

void history(Request& req) {
  auto& state = req.state<AppState>();
  auto range = req.arg("range", read_history_range);
  auto censor = state.settings->snapshot().censor;
  req.resolve(stats::history(*state.store, range, censor, stats::system_clock()));
}

void rename_session(Request& req) {
  auto& state = req.state<AppState>();
  auto id = req.arg("id", json::read_string);
  auto name = req.arg("name", json::read_string);
  answer(req, stats::rename_session(*state.store, state.data_folder, id, name));
}

struct Command {
  std::string_view name;
  void (*body)(Request&);
};

// Sorted by name.
constexpr std::array<Command, 6> kCommands{{
    {"clear_all_stats", clear_all_stats},
    {"data_folder", data_folder},
    {"delete_session", delete_session},
    {"get_settings", get_settings},
    {"history", history},
    {"rename_session", rename_session},
}};

constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

bool invoke_handler(Request& request) {
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), request.name(),
                             [](const Command& c, std::string_view n) { return c.name < n; });
  if (it == kCommands.end() || it->name != request.name()) return false;
  it->body(request);
  return true;
}

}  // namespace vx::app
