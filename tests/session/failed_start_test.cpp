// Starts that fail at the microphone, with the real parts: the model loads,
// the transcription thread starts, and the microphone of a private sound
// server that has stopped answering (SIGSTOP) waits for it until it gives up.
// A failed start gives back everything it took: no thread goes on decoding,
// no model stays loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>

#include "audio/input_backend.h"
#include "session/commands.h"
#include "session_fakes.h"
#include "support/busy_loops.h"
#include "support/ci.h"
#include "support/process_info.h"
#include "support/pulse_server.h"

namespace vx::session {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::text_of;
using vx::testing::PulseServer;

// How long after a failed start's answer its transcription thread may still
// be freeing the model. The sanitizers' allocators take far longer over
// freeing hundreds of megabytes, and keep freed memory for themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kGivenBackBound = 6s;
constexpr bool kResidentCounts = false;
#else
constexpr auto kGivenBackBound = 1s;
constexpr bool kResidentCounts = true;
#endif

// Whether, within the bound of `answered`, no transcription thread is left
// and the resident memory is back within `slack` of `idle`; says what it saw
// last.
::testing::AssertionResult given_back_by(std::chrono::steady_clock::time_point answered,
                                         std::uint64_t idle, std::uint64_t slack) {
  std::size_t threads = 0;
  std::uint64_t resident = 0;
  do {
    threads = vx::testing::threads_named("vexmoor-transcr");
    resident = kResidentCounts ? vx::testing::own_resident_bytes() : idle;
    if (threads == 0 && resident <= idle + slack) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() - answered < kGivenBackBound);
  return ::testing::AssertionFailure()
         << threads << " transcription threads left, " << (resident >> 20)
         << " MiB resident against " << (idle >> 20) << " MiB idle, "
         << std::chrono::duration_cast<std::chrono::milliseconds>(kGivenBackBound).count()
         << " ms after the answer";
}

// Clicking Start again and again while the sound system hangs: within a
// second of each answer no transcription thread is left, and the memory the
// start took (the model, and a decoding state) has been given back.
TEST(FailedStarts, LeaveNoDecodeAndNoMemoryBehind) {
  PulseServer server;
  if (!server.started()) VX_UNAVAILABLE(server.skip_reason());
  server.add_pipe_source("desk", "Desk Mic", 16000, 1, "s16le");
  server.set_default_source("desk");
  TempFolder folder;
  testing::install_real_size_model(folder.path(), settings::ModelSize::Base);
  testing::TestEnv t(folder.path(), settings::ModelSize::Base);
  // On one processor a priming decode of this model takes several seconds: one
  // left running by a failed start would still be there to be seen.
  const vx::testing::Pinned one({vx::testing::usable_cpus().back()});
  ASSERT_TRUE(one.ok());
  const std::uint64_t idle = vx::testing::own_resident_bytes();

  server.freeze();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // A handle of its own, as the application gives each command: one that
    // saw the server stall answers at once from then on.
    t.env.input_backend = audio::system_input_backend();
    const auto answer = start_session(t.env, "Again");
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << text_of(answer);
    // Once the frozen server's queue of waiting connections is full, a new
    // one fails at once instead, as if there were no server.
    if (i == 0) {
      EXPECT_EQ(std::get<std::string>(answer), "The sound system isn't answering.");
    }
    EXPECT_TRUE(given_back_by(answered, idle, 100ull << 20));
  }
  server.resume();
}

}  // namespace
}  // namespace vx::session
