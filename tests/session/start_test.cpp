// start_session and stop_session with their real threads: the model from the
// data folder, a transcription thread, a (silent) microphone and the pump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "audio/mic_test.h"
#include "channel/linger.h"
#include "json/datafile.h"
#include "json/json.h"
#include "model/model.h"
#include "session/commands.h"
#include "session_fakes.h"
#include "stats/history.h"
#include "stats/store.h"
#include "support/busy_loops.h"
#include "support/long_history.h"
#include "support/process_info.h"

namespace vx::session {
namespace {

using namespace std::chrono_literals;
using testing::SilentInput;
using testing::TempFolder;
using testing::TestEnv;
using testing::text_of;

class StartSession : public ::testing::Test {
 protected:
  void start_mic_test() {
    auto started = audio::mic_test_start(*t_.env.mic_test, std::nullopt, t_.env.input_gain,
                                         t_.env.input_backend);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
  }
  bool mic_test_running() {
    std::lock_guard lock(t_.env.mic_test->mutex);
    return t_.env.mic_test->capture.has_value();
  }
  bool slot_empty() {
    std::lock_guard lock(t_.env.session->mutex);
    return !t_.env.session->live;
  }

  TempFolder folder_;
  TestEnv t_{folder_.path()};
};

TEST_F(StartSession, WithoutAModelStopsTheMicrophoneTestAndFails) {
  start_mic_test();
  EXPECT_EQ(text_of(start_session(t_.env, "Morning")),
            "error: The speech model isn't downloaded yet \u2014 get it in Settings.");
  EXPECT_FALSE(mic_test_running());
  EXPECT_TRUE(slot_empty());
}

TEST_F(StartSession, AModelFileThatDoesNotLoadFails) {
  testing::install_invalid_model(folder_.path());
  EXPECT_EQ(text_of(start_session(t_.env, "Morning")),
            "error: Could not load the speech model at " +
                model::model_path(folder_.path(), settings::ModelSize::Tiny).string() +
                ". Re-download it in Settings.");
  EXPECT_TRUE(slot_empty());
}

TEST_F(StartSession, WithoutAMicrophoneFailsWithItsMessage) {
  testing::install_scripted_model(folder_.path());
  t_.env.input_backend = std::make_shared<SilentInput>(false);
  EXPECT_EQ(text_of(start_session(t_.env, "Morning")),
            "error: No microphone found. Check your sound settings.");
  EXPECT_TRUE(slot_empty());
  // Nothing was started that holds on: a new try works.
  t_.env.input_backend = std::make_shared<SilentInput>();
  EXPECT_TRUE(std::holds_alternative<SessionSnapshot>(start_session(t_.env, "Morning")));
}

TEST_F(StartSession, StartsStopsAndRefusesASecondStart) {
  testing::install_scripted_model(folder_.path());
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"  Morning call  ", "Morning call"},
      {"   ", "9:05 PM session"},
      {"\u3000Evening\t\n", "Evening"},
  };
  // The pump's last word; on a busy machine it may come just after the
  // answer to the stop.
  auto stops_told = [&](std::size_t count) {
    auto told = [&] {
      const auto events = t_.sink->events();
      return static_cast<std::size_t>(std::count_if(
          events.begin(), events.end(), [](const auto& e) { return e.name == "vx://stopped"; }));
    };
    for (int i = 0; i < 1000 && told() < count; ++i) std::this_thread::sleep_for(10ms);
    return told();
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(start_session(t_.env, c.name)),
              R"({"name":")" + c.shown +
                  R"(","elapsedSecs":0,"total":0,"top":[],"listening":true,"device":"Desk Mic",)"
                  R"("level":0.0,"vsYesterday":0})");
    {
      std::lock_guard lock(t_.env.session->mutex);
      ASSERT_TRUE(t_.env.session->live);
      const auto& s = t_.env.session->live->record->session;
      EXPECT_EQ(s.id, "20260309-210500");
      EXPECT_EQ(s.started, stats::local_datetime(t_.env.wall_clock()));
    }

    // A second start changes nothing, not even a microphone test.
    start_mic_test();
    EXPECT_EQ(text_of(start_session(t_.env, "again")), "error: A session is already running.");
    EXPECT_TRUE(mic_test_running());
    audio::mic_test_stop(*t_.env.mic_test);

    t_.clock->advance(3s);
    EXPECT_EQ(text_of(stop_session(t_.env)),
              R"({"name":")" + c.shown +
                  R"(","elapsedSecs":3,"total":0,"top":[],"listening":false,"device":"",)"
                  R"("level":0.0,"vsYesterday":0})");
    EXPECT_TRUE(slot_empty());
    ASSERT_EQ(stops_told(i + 1), i + 1);
    EXPECT_EQ(t_.sink->events().back(),
              (testing::SentEvent{"vx://stopped", "null", "vexmoor-pump"}));
  }
  // Too short and without a slip: nothing filed.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / stats::kStatsFileName));
  EXPECT_EQ(text_of(stop_session(t_.env)), "error: No session is running.");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopBound = 600ms;
// Years of use; fewer under the sanitizers, whose saves are many times slower.
constexpr std::size_t kLongHistory = 20'000;
#else
constexpr auto kStopBound = 250ms;
constexpr std::size_t kLongHistory = 200'000;
#endif

// Hears " well damn it" in its first decode; its second decode, like a model
// step on a machine too busy to run it, does not look at the abort at all
// until the test lets it answer " oh shit".
struct SlowSecondDecode final : transcribe::Decoder {
  struct Control {
    std::atomic<int> decodes{0};
    std::promise<void> stuck;
    std::shared_future<void> release;
    std::promise<void> gone;
  };
  explicit SlowSecondDecode(std::shared_ptr<Control> c) : control(std::move(c)) {}
  ~SlowSecondDecode() override { control->gone.set_value(); }
  std::optional<std::vector<std::string>> decode(std::span<const float>, std::int32_t, std::int32_t,
                                                 const transcribe::StopDeadline&) override {
    if (++control->decodes == 1) return std::vector<std::string>{" well damn it"};
    if (control->decodes == 2) {
      control->stuck.set_value();
      control->release.wait();
    }
    return std::vector<std::string>{" oh shit"};
  }
  std::shared_ptr<Control> control;
};

// Stop in the middle of a decode that will not end for a long while: the
// answer comes within the bound, counts what was heard before, and the
// session is filed; the decode's late line is never heard.
TEST_F(StartSession, StopIsPromptDuringADecodeThatDoesNotEnd) {
  testing::install_scripted_model(folder_.path());
  t_.env.input_backend = std::make_shared<testing::ToneInput>();
  auto control = std::make_shared<SlowSecondDecode::Control>();
  std::promise<void> release;
  control->release = release.get_future().share();
  t_.env.make_decoder = [control](transcribe::SharedSpeechContext) {
    return std::make_unique<SlowSecondDecode>(control);
  };
  ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(start_session(t_.env, "Busy")));
  ASSERT_EQ(control->stuck.get_future().wait_for(60s), std::future_status::ready);

  const auto asked = std::chrono::steady_clock::now();
  const auto answer = text_of(stop_session(t_.env));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopBound);
  EXPECT_EQ(answer,
            R"({"name":"Busy","elapsedSecs":0,"total":1,"top":[{"censored":"d***","count":1}],)"
            R"("listening":false,"device":"","level":0.0,"vsYesterday":1})");
  EXPECT_TRUE(slot_empty());
  // Filed at once: saved while the stuck decode still runs.
  const auto left = channel::wait_for_lingering(std::chrono::steady_clock::now() + 3s);
  EXPECT_THAT(left, ::testing::ElementsAre("the transcription thread"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / stats::kStatsFileName));

  release.set_value();
  ASSERT_EQ(control->gone.get_future().wait_for(60s), std::future_status::ready);
  const auto events = t_.sink->lines();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "vx://stopped null");
  for (const auto& e : events) EXPECT_EQ(e.find("shit"), std::string::npos) << e;
}

// Hears " well damn it" in every decode.
struct SwearingDecoder final : transcribe::Decoder {
  std::optional<std::vector<std::string>> decode(std::span<const float>, std::int32_t, std::int32_t,
                                                 const transcribe::StopDeadline&) override {
    return std::vector<std::string>{" well damn it"};
  }
};

// A disk whose first save of stats.json is held on a latch until the test
// lets it go; later saves write at once.
struct LatchedDisk {
  std::promise<void> first_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag let_go_once;
  std::atomic<int> writes{0};

  void let_go() {
    std::call_once(let_go_once, [this] { release.set_value(); });
  }

  stats::StoreWriter writer() {
    return [this](const std::filesystem::path& folder, const std::string& text) {
      if (++writes == 1) {
        first_started.set_value();
        released.wait();
      }
      return stats::save_stats_text(folder, text);
    };
  }
};

// Runs a command on another thread and gives its answer; a command that
// waits for the held save never answers, and the test fails rather than hang.
template <typename Command>
auto answer_while_held(LatchedDisk& disk, Command command) {
  auto answer = std::async(std::launch::async, command);
  if (answer.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the command waits for the held save";
    disk.let_go();
  }
  return answer.get();
}

// Yesterday and today in a long history, as the fixed wall clock has them.
stats::Session earlier_session(int day, int hour, std::uint32_t slips) {
  stats::Session s;
  s.id = "earlier";
  s.name = "Earlier";
  s.started = stats::local_datetime_from_fields(2026, 3, day, hour, 0, 0);
  s.listened_secs = 600;
  s.counts["crap"] = slips;
  s.slip_offsets.assign(slips, 5);
  return s;
}

// The save of a stopped session is held on a latch. Meanwhile the stop, a new
// start, the snapshots and the history view all answer, with figures that
// count the session being saved; once the disk is let go, stats.json holds
// the store as it is in memory, the later session included.
TEST_F(StartSession, CommandsAnswerWhileASaveIsHeld) {
  testing::install_scripted_model(folder_.path());
  t_.env.input_backend = std::make_shared<testing::ToneInput>();
  t_.env.make_decoder = [](transcribe::SharedSpeechContext) {
    return std::make_unique<SwearingDecoder>();
  };
  auto sessions = vx::testing::long_history(static_cast<std::int64_t>(kLongHistory)).sessions;
  sessions.push_back(earlier_session(8, 20, 5));  // yesterday
  sessions.push_back(earlier_session(9, 9, 1));   // today
  t_.env.store->store.sessions = sessions;
  LatchedDisk disk;
  t_.env.store->write = disk.writer();

  auto slips = [&] {
    const auto events = t_.sink->events();
    return std::count_if(events.begin(), events.end(),
                         [](const testing::SentEvent& e) { return e.name == "vx://slip"; });
  };
  auto snapshot = [&] { return answer_while_held(disk, [&] { return session_snapshot(t_.env); }); };
  std::int64_t today = 1;
  const std::int64_t yesterday = 5;
  for (const char* name : {"First", "Second"}) {
    SCOPED_TRACE(name);
    const auto started = answer_while_held(disk, [&] { return start_session(t_.env, name); });
    ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(started));
    EXPECT_EQ(std::get<SessionSnapshot>(started).vsYesterday, today - yesterday);
    const auto before = slips();
    for (int i = 0; i < 600 && slips() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(slips(), before);

    const auto running = snapshot();
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->listening);
    EXPECT_GE(running->total, 1u);
    EXPECT_EQ(running->vsYesterday, today - yesterday) << "the running session is not filed";

    const auto answer = answer_while_held(disk, [&] { return stop_session(t_.env); });
    ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(answer));
    const auto& stopped = std::get<SessionSnapshot>(answer);
    EXPECT_FALSE(stopped.listening);
    EXPECT_GE(stopped.total, running->total);
    today += stopped.total;
    EXPECT_EQ(stopped.vsYesterday, today - yesterday);
    EXPECT_EQ(snapshot(), std::nullopt);
    // What the store holds once the pump has filed: the same figures.
    std::optional<stats::Session> filed;
    for (int i = 0; i < 6000 && !filed; ++i) {
      {
        std::lock_guard lock(t_.env.store->mutex);
        if (t_.env.store->store.sessions.back().name == name) {
          filed = t_.env.store->store.sessions.back();
        }
      }
      if (!filed) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(filed.has_value());
    EXPECT_EQ(stats::session_slips(*filed), stopped.total);

    if (std::string_view(name) == "First") {
      ASSERT_EQ(disk.first_started.get_future().wait_for(60s), std::future_status::ready);
    }
    // The history view counts the session whose save is held.
    const auto view = answer_while_held(disk, [&] {
      return stats::history(*t_.env.store, stats::HistoryRange::Today,
                            settings::CensorStyle::Initial, t_.env.wall_clock);
    });
    EXPECT_EQ(view["totalSlips"].get<std::int64_t>(), today);
    EXPECT_EQ(view["sessionsCount"].get<int>(), std::string_view(name) == "First" ? 2 : 3);
  }
  EXPECT_EQ(disk.writes.load(), 1) << "the first save is still held";

  disk.let_go();
  EXPECT_TRUE(channel::wait_for_lingering(std::chrono::steady_clock::now() + 60s).empty());
  stats::Store in_memory;
  {
    std::lock_guard lock(t_.env.store->mutex);
    in_memory = t_.env.store->store;
  }
  ASSERT_EQ(in_memory.sessions.size(), kLongHistory + 4);
  EXPECT_EQ(in_memory.sessions[kLongHistory + 2].name, "First");
  EXPECT_EQ(in_memory.sessions.back().name, "Second");
  EXPECT_EQ(datafile::read_all(folder_.path() / stats::kStatsFileName),
            stats::store_file_text(in_memory));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "stats.json.tmp"));
}

// The answer of a start that fails comes within this of a normal start, even
// against a sound server that does not answer (the microphone gives up after
// 2 s).
constexpr auto kStartBeyondNormal = 2500ms;

// The transcription thread ends with the answer, or within this of it when it
// was in the middle of a decode (the model looks at the stop between chunks
// of its work). The sanitizers' allocators take far longer over freeing the
// model and its decoding state, hundreds of megabytes: about 0.7 s under
// AddressSanitizer, 2.5 s under ThreadSanitizer, where it takes 2 ms without.
#if defined(__SANITIZE_THREAD__)
constexpr auto kDecodeEndBound = 6000ms;
#elif defined(__SANITIZE_ADDRESS__)
constexpr auto kDecodeEndBound = 2000ms;
#else
constexpr auto kDecodeEndBound = 250ms;
#endif

// Polls until no transcription thread is left or `bound` has passed since
// `from`; true when none is left.
bool no_transcription_thread_by(std::chrono::steady_clock::time_point from,
                                std::chrono::milliseconds bound) {
  while (vx::testing::threads_named("vexmoor-transcr") != 0) {
    if (std::chrono::steady_clock::now() - from > bound) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A whisper decoder that says when its priming begins and ends.
struct WatchedPriming final : transcribe::Decoder {
  struct Watch {
    std::promise<void> began;
    std::atomic<bool> ended{false};
    std::atomic<int> made{0};
    std::mutex mutex;
    std::weak_ptr<whisper_context> model;  // under the mutex

    bool model_freed() {
      std::lock_guard lock(mutex);
      return model.expired();
    }
  };
  WatchedPriming(std::unique_ptr<transcribe::Decoder> real, std::shared_ptr<Watch> w)
      : inner(std::move(real)), watch(std::move(w)) {}
  std::optional<std::vector<std::string>> decode(std::span<const float> samples,
                                                 std::int32_t n_threads, std::int32_t audio_ctx,
                                                 const transcribe::StopDeadline& stop) override {
    return inner->decode(samples, n_threads, audio_ctx, stop);
  }
  void prime(std::int32_t n_threads, const transcribe::StopDeadline& stop) override {
    watch->began.set_value();
    inner->prime(n_threads, stop);
    watch->ended = true;
  }
  static transcribe::DecoderMaker maker(std::shared_ptr<Watch> watch) {
    return
        [watch](transcribe::SharedSpeechContext context) -> std::unique_ptr<transcribe::Decoder> {
          ++watch->made;
          {
            std::lock_guard lock(watch->mutex);
            watch->model = context;
          }
          auto real = transcribe::make_whisper_decoder(std::move(context));
          if (!real) return nullptr;
          return std::make_unique<WatchedPriming>(std::move(real), watch);
        };
  }
  std::unique_ptr<transcribe::Decoder> inner;
  std::shared_ptr<Watch> watch;
};

// The microphone fails after a while: the transcription thread, started
// before it, has made no decoder and primed nothing, and ends with the
// answer; a new start then works.
TEST_F(StartSession, AFailingMicrophoneLeavesNoTranscriptionThread) {
  testing::install_scripted_model(folder_.path());
  auto watch = std::make_shared<WatchedPriming::Watch>();
  t_.env.make_decoder = WatchedPriming::maker(watch);
  t_.env.input_backend = std::make_shared<SilentInput>(true, [] {
    std::this_thread::sleep_for(300ms);
    return false;
  });

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(start_session(t_.env, "Morning")), "error: Could not start the microphone");
  const auto failed_start = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(no_transcription_thread_by(std::chrono::steady_clock::now(), kDecodeEndBound));
  EXPECT_EQ(watch->made.load(), 0);
  EXPECT_TRUE(slot_empty());

  t_.env.input_backend = std::make_shared<SilentInput>();
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<SessionSnapshot>(start_session(t_.env, "Morning")));
  const auto normal_start = std::chrono::steady_clock::now() - again;
  EXPECT_LT(failed_start - normal_start, kStartBeyondNormal);
  ASSERT_EQ(watch->began.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(watch->made.load(), 1);
  EXPECT_TRUE(std::holds_alternative<SessionSnapshot>(stop_session(t_.env)));
}

// A model of tiny.en's size primes at its full audio context for seconds on
// one processor. A Stop in the middle of it answers at once, and the priming
// decode ends soon after, with its decoding state and the model freed.
TEST_F(StartSession, StopDuringThePrimingLeavesNoDecodeRunning) {
  testing::install_real_size_model(folder_.path(), settings::ModelSize::Tiny);
  auto watch = std::make_shared<WatchedPriming::Watch>();
  t_.env.make_decoder = WatchedPriming::maker(watch);
  // One processor: the transcription thread decodes with one thread, however
  // many this machine has, and the priming takes seconds.
  const vx::testing::Pinned one({vx::testing::usable_cpus().back()});
  ASSERT_TRUE(one.ok());

  ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(start_session(t_.env, "Morning")));
  ASSERT_EQ(watch->began.get_future().wait_for(60s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);  // well into the encoder
  ASSERT_FALSE(watch->ended.load()) << "the priming ended before the stop";

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(stop_session(t_.env)));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_LT(answered - asked, kStopBound);
  EXPECT_TRUE(no_transcription_thread_by(answered, kDecodeEndBound))
      << "a transcription thread still runs "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               answered)
             .count()
      << " ms after the answer";
  EXPECT_TRUE(watch->ended.load());
  EXPECT_TRUE(watch->model_freed());
}

}  // namespace
}  // namespace vx::session
