#include "app/commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "app/state.h"
#include "beep/commands.h"
#include "model/download.h"
#include "settings/settings.h"
#include "stats/commands.h"
#include "stats/history.h"
#include "words/wordlist.h"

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

void answer(Request& req, const words::WordListAnswer& result) {
  if (auto* view = std::get_if<words::WordListView>(&result)) {
    req.resolve(words::word_list_view_value(*view));
  } else {
    req.reject(std::get<std::string>(result));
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

void download_status(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(
      json::parse_strict(model::download_status_json(model::download_status_of(*state.download))));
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

void add_word(Request& req) {
  auto& state = req.state<AppState>();
  auto phrase = req.arg("phrase", json::read_string);
  auto tier = req.arg("tier", words::tier_from_value);
  answer(req, words::add_word(*state.word_lists, state.data_folder, phrase, tier));
}

void allow_word(Request& req) {
  auto& state = req.state<AppState>();
  auto phrase = req.arg("phrase", json::read_string);
  answer(req, words::allow_word(*state.word_lists, state.data_folder, phrase));
}

void set_custom_sound(Request& req) {
  auto& state = req.state<AppState>();
  auto path = req.arg("path", json::read_string);
  auto shared = state.settings;
  auto update = [shared](const std::function<void(settings::Settings&)>& change) {
    std::unique_lock lock(shared->mutex);
    change(shared->value);
    return shared->value;
  };
  auto result = beep::set_custom_sound(state.beep, path, update, state.data_folder);
  if (auto* name = std::get_if<std::string>(&result)) {
    req.resolve(json::Value(*name));
  } else {
    req.reject(std::get<beep::BeepError>(result).message);
  }
}

void set_tier_enabled(Request& req) {
  auto& state = req.state<AppState>();
  auto tier = req.arg("tier", words::tier_from_value);
  auto enabled = req.arg("enabled", json::read_bool);
  answer(req, words::set_tier_enabled(*state.word_lists, state.data_folder, tier, enabled));
}

void set_word_enabled(Request& req) {
  auto& state = req.state<AppState>();
  auto phrase = req.arg("phrase", json::read_string);
  auto enabled = req.arg("enabled", json::read_bool);
  answer(req, words::set_word_enabled(*state.word_lists, state.data_folder, phrase, enabled));
}

void start_model_download(Request& req) {
  auto& state = req.state<AppState>();
  auto size = req.arg("size", settings::model_size_from_value);
  if (auto error = model::start_model_download(state.data_folder, size, state.download)) {
    req.reject(*error);
  } else {
    req.resolve(nullptr);
  }
}

void test_sound(Request& req) {
  auto& state = req.state<AppState>();
  auto sound = req.arg("sound", settings::sound_from_value);
  beep::test_sound(state.beep, state.settings->snapshot(), sound);
  req.resolve(nullptr);
}

void unallow_word(Request& req) {
  auto& state = req.state<AppState>();
  auto phrase = req.arg("phrase", json::read_string);
  answer(req, words::unallow_word(*state.word_lists, state.data_folder, phrase));
}

void word_list(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(words::word_list_view_value(words::word_list(*state.word_lists)));
}

struct Command {
  std::string_view name;
  void (*body)(Request&);
};

// Sorted by name.
constexpr std::array<Command, 16> kCommands{{
    {"add_word", add_word},
    {"allow_word", allow_word},
    {"clear_all_stats", clear_all_stats},
    {"data_folder", data_folder},
    {"delete_session", delete_session},
    {"download_status", download_status},
    {"get_settings", get_settings},
    {"history", history},
    {"rename_session", rename_session},
    {"set_custom_sound", set_custom_sound},
    {"set_tier_enabled", set_tier_enabled},
    {"set_word_enabled", set_word_enabled},
    {"start_model_download", start_model_download},
    {"test_sound", test_sound},
    {"unallow_word", unallow_word},
    {"word_list", word_list},
}};

static_assert(std::is_sorted(kCommands.begin(), kCommands.end(),
                             [](const Command& a, const Command& b) { return a.name < b.name; }),
              "the command table is searched by halves");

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
