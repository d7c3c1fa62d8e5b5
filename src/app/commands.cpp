/*
 * Holds the page's commands: each handler reads its named arguments from the request with a reader
 * function, works on the shared AppState, and either resolves the request with a JSON value or
 * rejects it with a message. Settings are read through snapshots or a shared lock on their mutex,
 * and the running session through its own mutex, with at most one of these locks held at a time.
 * invoke_handler finds a handler by binary search in a name-sorted table, and a compile-time check
 * keeps that table sorted.
 */
#include "app/commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "app/catalogue.h"
#include "app/state.h"
#include "audio/mic_test.h"
#include "beep/commands.h"
#include "model/download.h"
#include "model/model.h"
#include "session/commands.h"
#include "settings/settings.h"
#include "stats/commands.h"
#include "stats/history.h"
#include "words/wordlist.h"

namespace vx::app {

namespace {

using shell::Request;

// The rejection delete_model gives when the model it is asked to remove is the configured one and
// a session is running.
inline constexpr std::string_view kModelInUse = "That model is in use by the running session.";

// An empty CommandError means success and resolves with null; otherwise its message becomes the
// rejection.
void answer(Request& req, const stats::CommandError& error) {
  if (error) {
    req.reject(*error);
  } else {
    req.resolve(nullptr);
  }
}

// The answer holds either the updated word list view, which is sent back, or an error string.
void answer(Request& req, const words::WordListAnswer& result) {
  if (auto* view = std::get_if<words::WordListView>(&result)) {
    req.resolve(words::word_list_view_value(*view));
  } else {
    req.reject(std::get<std::string>(result));
  }
}

// Accepts only the four range names given in the message and throws json::ReadError for any other
// name.
stats::HistoryRange read_history_range(const json::Value& v) {
  std::string name = json::read_string(v);
  auto range = stats::history_range_from_name(name);
  if (!range) {
    throw json::ReadError("unknown variant `" + name +
                          "`, expected one of `today`, `week`, `month`, `all-time`");
  }
  return *range;
}

// Takes a shared lock only for the read, so the lock is released before the caller goes on.
settings::ModelSize configured_model(const AppState& state) {
  std::shared_lock lock(state.settings->mutex);
  return state.settings->value.model;
}

// --- word lists -------------------------------------------------------------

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

void unallow_word(Request& req) {
  auto& state = req.state<AppState>();
  auto phrase = req.arg("phrase", json::read_string);
  answer(req, words::unallow_word(*state.word_lists, state.data_folder, phrase));
}

void word_list(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(words::word_list_view_value(words::word_list(*state.word_lists)));
}

// --- statistics ---------------------------------------------------------------

void clear_all_stats(Request& req) {
  auto& state = req.state<AppState>();
  answer(req, stats::clear_all_stats(*state.store, state.data_folder));
}

void delete_session(Request& req) {
  auto& state = req.state<AppState>();
  auto id = req.arg("id", json::read_string);
  answer(req, stats::delete_session(*state.store, state.data_folder, id));
}

void history(Request& req) {
  auto& state = req.state<AppState>();
  auto range = req.arg("range", read_history_range);
  // Reads only the censor flag from a settings snapshot and passes the system clock for the
  // range's time window.
  auto censor = state.settings->snapshot().censor;
  req.resolve(stats::history(*state.store, range, censor, stats::system_clock()));
}

void rename_session(Request& req) {
  auto& state = req.state<AppState>();
  auto id = req.arg("id", json::read_string);
  auto name = req.arg("name", json::read_string);
  answer(req, stats::rename_session(*state.store, state.data_folder, id, name));
}

// --- settings -------------------------------------------------------------------

void get_settings(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(settings::settings_to_value(state.settings->snapshot()));
}

void save_settings(Request& req) {
  auto& state = req.state<AppState>();
  shell::Window& window = req.window();
  auto incoming = req.arg("incoming", settings::settings_from_value);

  // Clamped before anything else, so the custom-sound check, the file and the reply all see the
  // same values.
  settings::clamp_settings(incoming);
  // Decoded on every save while the sound is custom, so a file that changed
  // or went away is noticed now rather than at the next slip.
  if (incoming.sound == settings::Sound::Custom && incoming.customSound) {
    // Runs only when the sound is Custom and a file is set. A decode error rejects the save before
    // the file is written or any live state changes.
    auto loaded = beep::load_custom_sound(state.beep.requests(), incoming.customSound->string());
    if (auto* error = std::get_if<beep::BeepError>(&loaded)) {
      req.reject(error->message);
      return;
    }
  }
  // A failed write also returns before any live object is updated.
  if (auto error = settings::save_settings_file(state.data_folder, incoming)) {
    req.reject(*error);
    return;
  }

  // One lock at a time: readers may briefly see the new flag or gain with
  // the old record.
  state.word_lists->set_censor(incoming.censor);
  state.input_gain->store(input_gain_value(incoming.inputGain));
  window.set_always_on_top(incoming.alwaysOnTop);
  // Serialized before incoming is moved into the shared record on the next line, so the reply is
  // the clamped settings as stored.
  auto value = settings::settings_to_value(incoming);
  state.settings->replace(std::move(incoming));
  req.resolve(value);
}

// --- sounds -----------------------------------------------------------------------

void set_custom_sound(Request& req) {
  auto& state = req.state<AppState>();
  auto path = req.arg("path", json::read_string);
  auto shared = state.settings;
  // Hands beep::set_custom_sound a way to change the settings under the unique lock. It returns a
  // copy of the record taken while the lock is still held, and it captures the handle by value for
  // its own use.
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

void sounds(Request& req) {
  req.resolve(sounds_value(sound_catalogue()));
}

void test_sound(Request& req) {
  auto& state = req.state<AppState>();
  auto sound = req.arg("sound", settings::sound_from_value);
  beep::test_sound(state.beep, state.settings->snapshot(), sound);
  req.resolve(nullptr);
}

// --- devices and the microphone ------------------------------------------------------

void inputs(Request& req) {
  // A fresh backend is made for each call. The stall check comes after listing, so a backend that
  // stopped answering during the listing rejects even if some devices were gathered.
  auto backend = audio::system_input_backend();
  auto devices = list_input_devices(*backend);
  if (backend->stalled()) return req.reject(std::string(audio::kNotAnswering));
  req.resolve(input_devices_value(devices));
}

void mic_level(Request& req) {
  auto& state = req.state<AppState>();
  // Clears an ended session first, so the level comes from a session that is still live.
  session::clear_ended_session(*state.session);
  std::optional<std::uint32_t> thousandths;
  {
    std::lock_guard lock(state.session->mutex);
    const auto& live = state.session->live;
    // A live session with a microphone takes priority; only otherwise is the microphone test's
    // level used.
    if (live && live->mic) thousandths = live->mic->level->load();
  }
  if (!thousandths) thousandths = audio::mic_test_level(*state.mic_test);
  // Levels are kept in thousandths, so a stored 250 is sent as 0.25.
  req.resolve(json::float_value(static_cast<float>(*thousandths) / 1000.0f));
}

void mic_test_start(Request& req) {
  auto& state = req.state<AppState>();
  session::clear_ended_session(*state.session);
  {
    std::lock_guard lock(state.session->mutex);
    // While a session is live, no test is started: the reply names the session's microphone, or is
    // an empty string when the session has none.
    if (const auto& live = state.session->live) {
      req.resolve(json::Value(live->mic ? live->mic->device : std::string()));
      return;
    }
  }
  const auto device = state.settings->snapshot().inputDevice;
  auto started = audio::mic_test_start(*state.mic_test, device, state.input_gain);
  if (auto* name = std::get_if<std::string>(&started)) {
    req.resolve(json::Value(*name));
  } else {
    req.reject(std::get<audio::MicError>(started).message);
  }
}

void mic_test_stop(Request& req) {
  auto& state = req.state<AppState>();
  audio::mic_test_stop(*state.mic_test);
  req.resolve(nullptr);
}

void readiness(Request& req) {
  auto& state = req.state<AppState>();
  const auto size = configured_model(state);
  const bool installed = model::is_model_installed(state.data_folder, size);
  auto backend = audio::system_input_backend();
  // A microphone counts as present when at least one named device offers input. The stall check
  // again follows the listing.
  const bool microphone = !list_input_devices(*backend).empty();
  if (backend->stalled()) return req.reject(std::string(audio::kNotAnswering));
  json::Value v = json::Value::object();
  v["modelInstalled"] = installed;
  v["model"] = settings::model_size_name(size);
  v["hasMicrophone"] = microphone;
  req.resolve(v);
}

// --- models and the data folder ---------------------------------------------------------

void data_folder(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(json::Value(model::display_path(state.data_folder)));
}

void delete_model(Request& req) {
  auto& state = req.state<AppState>();
  auto size = req.arg("size", settings::model_size_from_value);

  session::clear_ended_session(*state.session);
  bool running = false;
  {
    std::lock_guard lock(state.session->mutex);
    running = state.session->live.has_value();
  }
  // Refuses only the configured model while a session runs; any other size can be removed then.
  if (running && configured_model(state) == size) {
    req.reject(std::string(kModelInUse));
    return;
  }

  const auto path = model::model_path(state.data_folder, size);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // When the status cannot be read or nothing is at the path, no removal is tried and the reply is
  // still the refreshed list.
  if (!ec && std::filesystem::exists(status)) {
    // Only a file is removed: an empty folder in the model's place stays.
    if (std::filesystem::is_directory(status)) {
      ec = std::make_error_code(std::errc::is_a_directory);
    } else {
      std::filesystem::remove(path, ec);
    }
    if (ec) {
      req.reject("Could not delete " + model::display_path(path));
      return;
    }
  }
  // The reply is the whole model list, so the page sees the new installed flags at once.
  req.resolve(model_list_value(model_catalogue(state.data_folder)));
}

void download_status(Request& req) {
  auto& state = req.state<AppState>();
  // The download status is written as JSON text and parsed strictly back into a Value for the
  // reply.
  req.resolve(
      json::parse_strict(model::download_status_json(model::download_status_of(*state.download))));
}

void models(Request& req) {
  auto& state = req.state<AppState>();
  req.resolve(model_list_value(model_catalogue(state.data_folder)));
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

// --- sessions ----------------------------------------------------------------------------

void dismiss_slip(Request& req) {
  auto& state = req.state<AppState>();
  auto phrase = req.arg("phrase", json::read_string);
  // The session commands all build a session_env from the state and the app and send the outcome
  // through respond_with_snapshot.
  session::respond_with_snapshot(req, session::dismiss_slip(session_env(state, req.app()), phrase));
}

void session_snapshot(Request& req) {
  auto& state = req.state<AppState>();
  session::respond_with_snapshot(req, session::session_snapshot(session_env(state, req.app())));
}

void start_session(Request& req) {
  auto& state = req.state<AppState>();
  auto name = req.arg("name", json::read_string);
  session::respond_with_snapshot(req, session::start_session(session_env(state, req.app()), name));
}

void stop_session(Request& req) {
  auto& state = req.state<AppState>();
  session::respond_with_snapshot(req, session::stop_session(session_env(state, req.app())));
}

// A name and a plain function pointer, so the whole table can be constexpr.
struct Command {
  std::string_view name;
  void (*body)(Request&);
};

// Sorted by name.
constexpr std::array<Command, 29> kCommands{{
    {"add_word", add_word},
    {"allow_word", allow_word},
    {"clear_all_stats", clear_all_stats},
    {"data_folder", data_folder},
    {"delete_model", delete_model},
    {"delete_session", delete_session},
    {"dismiss_slip", dismiss_slip},
    {"download_status", download_status},
    {"get_settings", get_settings},
    {"history", history},
    {"inputs", inputs},
    {"mic_level", mic_level},
    {"mic_test_start", mic_test_start},
    {"mic_test_stop", mic_test_stop},
    {"models", models},
    {"readiness", readiness},
    {"rename_session", rename_session},
    {"save_settings", save_settings},
    {"session_snapshot", session_snapshot},
    {"set_custom_sound", set_custom_sound},
    {"set_tier_enabled", set_tier_enabled},
    {"set_word_enabled", set_word_enabled},
    {"sounds", sounds},
    {"start_model_download", start_model_download},
    {"start_session", start_session},
    {"stop_session", stop_session},
    {"test_sound", test_sound},
    {"unallow_word", unallow_word},
    {"word_list", word_list},
}};

// A name added out of order fails the build instead of making lower_bound miss it at run time.
static_assert(std::is_sorted(kCommands.begin(), kCommands.end(),
                             [](const Command& a, const Command& b) { return a.name < b.name; }),
              "the command table is searched by halves");

// Copies the names at compile time in table order, which is alphabetical because of the check
// above.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

// lower_bound returns the first entry not less than the name, which for an unknown name is only
// where it would go: "model" lands on "models". The exact comparison that follows turns that case
// into false.
bool invoke_handler(Request& request) {
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), request.name(),
                             [](const Command& c, std::string_view n) { return c.name < n; });
  if (it == kCommands.end() || it->name != request.name()) return false;
  it->body(request);
  return true;
}

}  // namespace vx::app
