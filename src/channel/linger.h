#pragma once

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace vx::channel {

// Hands over work that goes on after the code that started it has answered:
// a thread let go instead of joined, because a stop must not wait on it, or a
// save of a data file that the user was already told about. `finished` becomes
// ready when the work is done; `what` names it in the report of work left
// unfinished. Before the process exits it waits a bounded while for all of it,
// so that nothing the user was told is saved gets lost, and no thread runs on
// into the teardown of the libraries it is using.
void finish_before_exit(std::shared_future<void> finished, std::string what);

// Waits until every piece of work handed over is done or `until` passes.
// Returns what is still unfinished then, each named once, in the order handed
// over; empty when everything finished.
std::vector<std::string> wait_for_lingering(std::chrono::steady_clock::time_point until);

}  // namespace vx::channel
