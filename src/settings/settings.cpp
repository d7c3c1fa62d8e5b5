/*
 * Converts Settings to and from JSON, turns each enum to and from its name, and keeps values in
 * range. Each enum's name is the entry at its numeric value in a name table. Reading matches
 * object keys against a fixed field list and dispatches on the key's position. The file helpers
 * turn this JSON into the settings file, pretty-printed, and back again. Write errors become one
 * message for the user.
 */
#include "settings/settings.h"

#include <array>
#include <cmath>

#include "json/datafile.h"

namespace vx::settings {
namespace {

// A Sound's name is the entry at its numeric value, so the order here has to follow the enum's
// values. The same holds for the two tables below.
constexpr std::array<std::string_view, 8> kSoundNames = {
    "censor", "double-beep", "air-horn", "bell", "boing", "buzzer", "tick", "custom"};
constexpr std::array<std::string_view, 3> kModelSizeNames = {"tiny", "base", "small"};
constexpr std::array<std::string_view, 2> kCensorStyleNames = {"initial", "vowels"};

// The position of each key is the case number in settings_from_value's switch, so reordering one
// means reordering the other.
constexpr std::array<std::string_view, 11> kFields = {
    "inputDevice", "inputGain", "sound",          "volume",         "beepLength", "customSound",
    "model",       "censor",    "beepCooldownMs", "showTranscript", "alwaysOnTop"};

// read_enum gives the index of the matching name, which is cast straight back to the enum.
template <typename E, std::size_t N>
E enum_from_value(const json::Value& v, const std::array<std::string_view, N>& names,
                  std::string_view what) {
  return static_cast<E>(json::read_enum(v, names, what));
}

// Wraps the bare name in a JSON string so that names and JSON values go through one reader and get
// the same errors.
template <typename E, std::size_t N>
E enum_from_name(std::string_view name, const std::array<std::string_view, N>& names,
                 std::string_view what) {
  return enum_from_value<E>(json::Value(std::string(name)), names, what);
}

}  // namespace

// at() throws std::out_of_range for a value past the table instead of reading beyond it.
std::string_view sound_name(Sound sound) {
  return kSoundNames.at(static_cast<std::size_t>(sound));
}
std::string_view model_size_name(ModelSize size) {
  return kModelSizeNames.at(static_cast<std::size_t>(size));
}
std::string_view censor_style_name(CensorStyle style) {
  return kCensorStyleNames.at(static_cast<std::size_t>(style));
}

Sound sound_from_name(std::string_view name) {
  return enum_from_name<Sound>(name, kSoundNames, "enum Sound");
}
Sound sound_from_value(const json::Value& v) {
  return enum_from_value<Sound>(v, kSoundNames, "enum Sound");
}
Sound read_sound(std::string_view json_text) {
  return sound_from_value(json::parse_strict(json_text));
}

ModelSize model_size_from_name(std::string_view name) {
  return enum_from_name<ModelSize>(name, kModelSizeNames, "enum ModelSize");
}
ModelSize model_size_from_value(const json::Value& v) {
  return enum_from_value<ModelSize>(v, kModelSizeNames, "enum ModelSize");
}
ModelSize read_model_size(std::string_view json_text) {
  return model_size_from_value(json::parse_strict(json_text));
}

CensorStyle censor_style_from_name(std::string_view name) {
  return enum_from_name<CensorStyle>(name, kCensorStyleNames, "enum CensorStyle");
}
CensorStyle censor_style_from_value(const json::Value& v) {
  return enum_from_value<CensorStyle>(v, kCensorStyleNames, "enum CensorStyle");
}
CensorStyle read_censor_style(std::string_view json_text) {
  return censor_style_from_value(json::parse_strict(json_text));
}

void write_sound_field(json::Value& object, Sound sound) {
  object["sound"] = std::string(sound_name(sound));
}
void write_censor_field(json::Value& object, CensorStyle style) {
  object["censor"] = std::string(censor_style_name(style));
}
// A missing path is written as an explicit null, not left out of the object.
void write_custom_sound_field(json::Value& object,
                              const std::optional<std::filesystem::path>& path) {
  if (path) {
    object["customSound"] = path->string();
  } else {
    object["customSound"] = nullptr;
  }
}

// Writes all eleven fields, with absent optionals as null, so the object always has every key of
// kFields.
json::Value settings_to_value(const Settings& s) {
  json::Value o = json::Value::object();
  if (s.inputDevice) {
    o["inputDevice"] = *s.inputDevice;
  } else {
    o["inputDevice"] = nullptr;
  }
  o["inputGain"] = json::float_value(s.inputGain);
  write_sound_field(o, s.sound);
  o["volume"] = json::float_value(s.volume);
  o["beepLength"] = json::float_value(s.beepLength);
  write_custom_sound_field(o, s.customSound);
  o["model"] = std::string(model_size_name(s.model));
  write_censor_field(o, s.censor);
  o["beepCooldownMs"] = s.beepCooldownMs;
  o["showTranscript"] = s.showTranscript;
  o["alwaysOnTop"] = s.alwaysOnTop;
  return o;
}

// Starts from a default Settings, so any field the callback is not called for keeps its default.
Settings settings_from_value(const json::Value& v) {
  Settings s;
  json::read_record(v, kFields, "struct Settings", [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0:
        s.inputDevice = json::read_optional_string(f);
        break;
      case 1:
        s.inputGain = json::read_f32(f);
        break;
      case 2:
        s.sound = sound_from_value(f);
        break;
      case 3:
        s.volume = json::read_f32(f);
        break;
      case 4:
        s.beepLength = json::read_f32(f);
        break;
      // A null customSound clears a path set earlier, so the default does not survive an explicit
      // null.
      case 5: {
        auto p = json::read_optional_string(f);
        if (p) {
          s.customSound = std::filesystem::path(*p);
        } else {
          s.customSound.reset();
        }
        break;
      }
      case 6:
        s.model = model_size_from_value(f);
        break;
      case 7:
        s.censor = censor_style_from_value(f);
        break;
      case 8:
        s.beepCooldownMs = json::read_u64(f);
        break;
      case 9:
        s.showTranscript = json::read_bool(f);
        break;
      case 10:
        s.alwaysOnTop = json::read_bool(f);
        break;
      default:
        break;
    }
  });
  return s;
}

Settings read_settings_text(std::string_view text) {
  return settings_from_value(json::parse_strict(text));
}

// Pulls each value into its range: a non-finite gain becomes 1, and a gain of 0.3 or 35 becomes 1
// or 20. Volume is held to 0..1, beep length to 0.5..2, and the cooldown to at most 5000 ms. The
// Custom sound with no file falls back to Censor.
void clamp_settings(Settings& s) {
  if (!std::isfinite(s.inputGain)) s.inputGain = 1.0f;
  if (s.inputGain < 1.0f) s.inputGain = 1.0f;
  if (s.inputGain > 20.0f) s.inputGain = 20.0f;
  if (s.volume < 0.0f) s.volume = 0.0f;
  if (s.volume > 1.0f) s.volume = 1.0f;
  if (s.beepLength < 0.5f) s.beepLength = 0.5f;
  if (s.beepLength > 2.0f) s.beepLength = 2.0f;
  if (s.beepCooldownMs > 5000) s.beepCooldownMs = 5000;
  if (s.sound == Sound::Custom && !s.customSound) s.sound = Sound::Censor;
}

// The file is read with the strict parser; datafile::load_or_default decides what happens when it
// is missing or unreadable.
Settings load_settings_file(const std::filesystem::path& data_folder) {
  return datafile::load_or_default<Settings>(
      data_folder / kSettingsFileName,
      [](const std::string& text) { return read_settings_text(text); });
}

std::string settings_file_text(const Settings& s) {
  return json::to_pretty(settings_to_value(s));
}

// Gives nullopt on success. On failure it gives one message that depends on the stage: the system
// message when the folder can't be made, the path and reason when the temp file can't be written,
// and a settings message when the rename fails.
std::optional<std::string> save_settings_file(const std::filesystem::path& data_folder,
                                              const Settings& s) {
  auto err = datafile::write_atomically(data_folder, std::string(kSettingsFileName),
                                        settings_file_text(s));
  if (!err) return std::nullopt;
  switch (err->stage) {
    case datafile::WriteStage::CreateFolder:
      return err->system_message;
    case datafile::WriteStage::WriteTemp:
      return "Could not write " + err->path.string() + ": " + err->reason;
    case datafile::WriteStage::Rename:
      return "Could not save your settings: " + err->reason;
  }
  // Covers a stage value outside the listed cases.
  return err->system_message;
}

// The same object as the file holds, but compact for a response.
std::string respond_settings(const Settings& s) {
  return json::to_compact(settings_to_value(s));
}

}  // namespace vx::settings
