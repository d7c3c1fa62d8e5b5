// How long the pump takes from a slip reported by the transcription thread to
// the beep request on its way to the beep thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "matcher/matcher.h"
#include "session/pump.h"

namespace vx::session {
namespace {

using transcribe::TranscriberMessage;

struct NullSink final : shell::EventSink {
  void emit(std::string_view, std::string payload) override {
    benchmark::DoNotOptimize(payload.data());
  }
};

// A pump over the built-in word lists with no cooldown, so that every slip
// asks for a beep; the benchmark holds the beep thread's side of the channel.
struct Bench {
  Bench() {
    folder =
        std::filesystem::temp_directory_path() / ("vexmoor-pump-bench-" + std::to_string(getpid()));
    auto settings = std::make_shared<SharedSettings>();
    settings->value.beepCooldownMs = 0;
    auto lists = std::make_shared<words::WordListState>(words::build_word_set({}));
    auto hits = lists->read([](const words::WordSet& set, settings::CensorStyle style) {
      return matcher::find_hits("damn", set, style);
    });
    slip = {TranscriberMessage::Slip{{hits.at(0), 1}}};
    auto [beep_tx, beep_rx] = channel::make_channel<beep::BeepRequest>();
    beeps = std::move(beep_rx);
    auto [tx, rx] = channel::make_channel<TranscriberMessage>();
    messages = std::move(tx);
    job = PumpJob{std::make_shared<NullSink>(),
                  std::move(rx),
                  std::make_shared<SessionRecord>(),
                  std::chrono::steady_clock::now(),
                  settings,
                  std::make_shared<stats::GuardedStore>(),
                  lists,
                  std::move(beep_tx),
                  folder,
                  std::make_shared<transcribe::SteadyClock>(),
                  stats::system_clock(),
                  std::make_shared<std::atomic<bool>>(false),
                  {},
                  {}};
  }
  ~Bench() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  std::filesystem::path folder;
  TranscriberMessage slip;
  channel::Sender<TranscriberMessage> messages;
  channel::Receiver<beep::BeepRequest> beeps;
  PumpJob job;
};

// Across threads, as in a session: the slip goes into the pump's channel and
// the time runs until the beep request comes out of the beep channel.
void BM_SlipToBeepRequest(benchmark::State& state) {
  Bench b;
  std::thread pump = start_pump_thread(std::move(b.job));
  for (auto _ : state) {
    b.messages.send(b.slip);
    auto request = b.beeps.recv();
    benchmark::DoNotOptimize(request);
  }
  b.messages.reset();
  pump.join();
}
BENCHMARK(BM_SlipToBeepRequest)->UseRealTime();

// The pump's own work for one slip, without the hand-over between threads.
void BM_HandleSlip(benchmark::State& state) {
  Bench b;
  SessionPump pump(b.job);
  channel::RecvStatus status;
  for (auto _ : state) {
    pump.handle(b.slip);
    auto request = b.beeps.try_recv(&status);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_HandleSlip);

}  // namespace
}  // namespace vx::session
