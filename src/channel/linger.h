#pragma once

#include <future>

namespace vx::channel {

// Hands over a thread that was let go instead of joined, because a stop must
// not wait on it, by the future its body makes ready when it is done. Before
// the process exits it waits a bounded while for every such thread, so that
// none runs on into the teardown of the libraries it is using.
void finish_before_exit(std::shared_future<void> finished);

}  // namespace vx::channel
