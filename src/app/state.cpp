#include "app/state.h"

#include <cmath>

namespace vx::app {

namespace {

// For an application handle without a page (a command run outside a window).
struct DroppedEvents final : shell::EventSink {
  void emit(std::string_view, std::string) override {}
};

}  // namespace

std::uint32_t input_gain_value(float gain) {
  if (!std::isfinite(gain)) return 100;
  // Multiplied as a float, as the gain is stored, so 1.15 gives 115.
  float scaled = gain * 100.0f;
  if (scaled <= 0) return 0;
  if (scaled >= 4294967040.0f) return 4294967040u;
  return static_cast<std::uint32_t>(scaled);
}

session::SessionEnv session_env(const AppState& state, const shell::App& app) {
  session::SessionEnv env;
  env.data_folder = state.data_folder;
  env.settings = state.settings;
  env.store = state.store;
  env.word_lists = state.word_lists;
  env.beep = state.beep.requests();
  env.input_gain = state.input_gain;
  env.events = app.events() ? app.events() : std::make_shared<DroppedEvents>();
  env.session = state.session;
  env.mic_test = state.mic_test;
  return env;
}

}  // namespace vx::app
