/*
 * Builds the lists that the settings screen and the start gate show, and turns each one into a
 * JSON array for the page. The sound and model texts are fixed constexpr tables, so their
 * string_views stay valid for the whole run. Input devices and the installed flags are looked up
 * afresh on every call. Each list function has a matching *_value function that copies its rows
 * into JSON objects in the same order.
 */
#include "app/catalogue.h"

#include <array>

#include "model/model.h"

namespace vx::app {

namespace {

using settings::ModelSize;
using settings::Sound;

// The eight entries in display order; sound_catalogue hands out a span over this table, so
// reordering the table reorders the page.
constexpr std::array<SoundInfo, 8> kSounds{{
    {Sound::Censor, "Classic censor", "The 1 kHz television tone."},
    {Sound::DoubleBeep, "Double beep", "Two quick chirps. Easier on a long call."},
    {Sound::AirHorn, "Air horn", "You will not miss it. You may resent it."},
    {Sound::Bell, "Bell", "A struck bell. Fittingly holy."},
    {Sound::Boing, "Boing", "Cartoon spring. Softens the blow."},
    {Sound::Buzzer, "Buzzer", "Arcade wrong-answer buzzer."},
    {Sound::Tick, "Tick", "Almost silent. Counts without announcing."},
    {Sound::Custom, "Custom file", "Any .wav or .mp3 on your machine."},
}};

struct ModelText {
  ModelSize size;
  std::string_view label;
  std::string_view blurb;
};

constexpr std::array<ModelText, 3> kModels{{
    {ModelSize::Tiny, "Fast", "75 MB \u00b7 quickest beep, misses mumbling"},
    {ModelSize::Base, "Balanced", "150 MB \u00b7 the right choice for most machines"},
    {ModelSize::Small, "Accurate", "490 MB \u00b7 best in noise, wants a few cores"},
}};

}  // namespace

// The default device is asked for first, and each listed device is marked by comparing names, so
// every device sharing the default's name is marked. Unnamed devices and ones without input are
// dropped.
std::vector<InputDeviceInfo> list_input_devices(audio::InputBackend& backend) {
  std::optional<std::string> default_name;
  if (auto def = backend.default_input()) default_name = def->name;

  std::vector<InputDeviceInfo> list;
  auto devices = backend.devices();
  if (!devices) return list;
  for (const auto& device : *devices) {
    if (!audio::device_has_input(backend, device) || !device.name) continue;
    list.push_back({*device.name, default_name && *device.name == *default_name});
  }
  return list;
}

std::span<const SoundInfo> sound_catalogue() {
  return kSounds;
}

// Gives one row per kModels entry in table order. The installed flag is checked on disk at each
// call, and approxBytes comes from the model file record rather than from the blurb text.
std::vector<ModelInfo> model_catalogue(const std::filesystem::path& data_folder) {
  std::vector<ModelInfo> rows;
  for (const auto& text : kModels) {
    rows.push_back({text.size, text.label, text.blurb,
                    model::is_model_installed(data_folder, text.size),
                    model::model_file(text.size).expected_bytes});
  }
  return rows;
}

json::Value input_devices_value(const std::vector<InputDeviceInfo>& devices) {
  auto list = json::Value::array();
  for (const auto& d : devices) {
    json::Value v = json::Value::object();
    v["name"] = d.name;
    v["isDefault"] = d.isDefault;
    list.push_back(std::move(v));
  }
  return list;
}

json::Value sounds_value(std::span<const SoundInfo> sounds) {
  auto list = json::Value::array();
  for (const auto& s : sounds) {
    json::Value v = json::Value::object();
    v["id"] = settings::sound_name(s.id);
    v["label"] = s.label;
    v["blurb"] = s.blurb;
    list.push_back(std::move(v));
  }
  return list;
}

json::Value model_list_value(const std::vector<ModelInfo>& models) {
  auto list = json::Value::array();
  for (const auto& m : models) {
    json::Value v = json::Value::object();
    v["size"] = settings::model_size_name(m.size);
    v["label"] = m.label;
    v["blurb"] = m.blurb;
    v["installed"] = m.installed;
    v["approxBytes"] = m.approxBytes;
    list.push_back(std::move(v));
  }
  return list;
}

}  // namespace vx::app
