// The user's settings record, its JSON form and settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace vx::settings {

enum class Sound : std::uint8_t { Censor, DoubleBeep, AirHorn, Bell, Boing, Buzzer, Tick, Custom };
enum class ModelSize : std::uint8_t { Tiny, Base, Small };
enum class CensorStyle : std::uint8_t { Initial, Vowels };

// Field names are the JSON keys.
struct Settings {
  std::optional<std::string> inputDevice;
  float inputGain = 1.0f;
  Sound sound = Sound::Censor;
  float volume = 0.8f;
  float beepLength = 1.0f;
  std::optional<std::filesystem::path> customSound;
  ModelSize model = ModelSize::Base;
  CensorStyle censor = CensorStyle::Initial;
  std::uint64_t beepCooldownMs = 700;
  bool showTranscript = true;
  bool alwaysOnTop = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The JSON strings of the enumerations.
std::string_view sound_name(Sound sound);
std::string_view model_size_name(ModelSize size);
std::string_view censor_style_name(CensorStyle style);

// Conversions from a string, from JSON text and from a parsed JSON value (the
// string or {"<string>": null}). Each throws json::ReadError on anything else.
Sound sound_from_name(std::string_view name);
Sound read_sound(std::string_view json_text);
Sound sound_from_value(const json::Value& v);
ModelSize model_size_from_name(std::string_view name);
ModelSize read_model_size(std::string_view json_text);
ModelSize model_size_from_value(const json::Value& v);
CensorStyle censor_style_from_name(std::string_view name);
CensorStyle read_censor_style(std::string_view json_text);
CensorStyle censor_style_from_value(const json::Value& v);

// Members written into an object being built.
void write_sound_field(json::Value& object, Sound sound);
void write_censor_field(json::Value& object, CensorStyle style);
void write_custom_sound_field(json::Value& object,
                              const std::optional<std::filesystem::path>& path);

// The record as a JSON object, keys in declaration order.
json::Value settings_to_value(const Settings& s);
// Reads a record from an object (exact keys, unknown keys skipped, absent keys
// defaulted) or from an array of at most eleven values in field order. Throws
// json::ReadError. No clamping is applied.
Settings settings_from_value(const json::Value& v);
// The same from JSON text; only whitespace may follow the value.
Settings read_settings_text(std::string_view text);

// Brings a record into range: gain 1..20 (non-finite -> 1), volume 0..1,
// beep length 0.5..2, cooldown at most 5000 ms, "custom" without a file -> "censor".
void clamp_settings(Settings& s);

// Reads settings.json from the data folder. A missing file gives the defaults;
// a file that cannot be read or understood also gives the defaults, and a copy
// of it is kept as settings.json.damaged. Not clamped.
Settings load_settings_file(const std::filesystem::path& data_folder);

// The exact text of settings.json.
std::string settings_file_text(const Settings& s);

// Writes settings.json through settings.json.tmp and a rename. Returns the
// message for the user on failure, nothing on success.
std::optional<std::string> save_settings_file(const std::filesystem::path& data_folder,
                                              const Settings& s);

// The record as a command's compact JSON answer.
std::string respond_settings(const Settings& s);

}  // namespace vx::settings
