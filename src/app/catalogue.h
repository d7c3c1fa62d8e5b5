// The records the settings screen and the start gate are filled from: input
// devices, the beep sounds and the speech models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/input_backend.h"
#include "json/json.h"
#include "settings/settings.h"

namespace vx::app {

struct InputDeviceInfo {
  std::string name;
  bool isDefault = false;
  bool operator==(const InputDeviceInfo&) const = default;
};

struct SoundInfo {
  settings::Sound id;
  std::string_view label;
  std::string_view blurb;
};

struct ModelInfo {
  settings::ModelSize size;
  std::string_view label;
  std::string_view blurb;
  bool installed = false;
  std::uint64_t approxBytes = 0;
};

// The devices that offer input, in the system's order; the ones named like
// the default input are marked. Empty when the system cannot list them.
std::vector<InputDeviceInfo> list_input_devices(audio::InputBackend& backend);

// The eight beep sounds, in the order the page shows them.
std::span<const SoundInfo> sound_catalogue();

// tiny, base, small, each with whether it is installed in the data folder.
std::vector<ModelInfo> model_catalogue(const std::filesystem::path& data_folder);

json::Value input_devices_value(const std::vector<InputDeviceInfo>& devices);
json::Value sounds_value(std::span<const SoundInfo> sounds);
json::Value model_list_value(const std::vector<ModelInfo>& models);

}  // namespace vx::app
