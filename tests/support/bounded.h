// Runs a call that must not hang on a thread of its own and waits for it a
// limited time. A call that overruns is left behind; the test fails and its
// process ends soon after, so a hang costs seconds, not the test's timeout.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vx::testing {

template <typename F>
std::optional<std::invoke_result_t<F>> within(std::chrono::milliseconds limit, F fn) {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace vx::testing
