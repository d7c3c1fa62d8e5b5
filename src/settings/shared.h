// The settings in force, shared by the commands, the session pump and every
// other thread that reads them.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "settings/settings.h"

namespace vx::settings {

// Replaced whole under the write lock, so a reader sees the old record or the
// new one, never a mixture.
struct SharedSettings {
  mutable std::shared_mutex mutex;
  Settings value;

  Settings snapshot() const {
    std::shared_lock lock(mutex);
    return value;
  }
  void replace(Settings s) {
    std::unique_lock lock(mutex);
    value = std::move(s);
  }
};

}  // namespace vx::settings
