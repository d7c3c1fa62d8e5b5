// The beep thread's diagnostics, collected for a test to read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "beep/beep.h"

namespace vx::beep::testing {

class CollectedLines {
 public:
  Diagnostics sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vx::beep::testing
