// The pump on its own thread, fed through the channel from the transcription
// thread's side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matcher/matcher.h"
#include "session/pump.h"
#include "session_fakes.h"

namespace vx::session {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TempFolder;
using testing::TestEnv;
using transcribe::TranscriberMessage;

// Each test runs one pump thread over a fresh temporary folder. The record and the ended flag are
// shared pointers kept here so the test can still read them after the thread has finished.
class PumpThread : public ::testing::Test {
 protected:
  // Starts the pump and returns the sender the transcription thread would hold.
  channel::Sender<TranscriberMessage> start() {
    // The pump owns the receiver; once every sender is gone it sees the channel close, which is
    // how it learns the transcription side has ended.
    auto [tx, rx] = channel::make_channel<TranscriberMessage>();
    thread_ = start_pump_thread({t_.env.events,
                                 std::move(rx),
                                 record_,
                                 t_.clock->now(),
                                 t_.env.settings,
                                 t_.env.store,
                                 t_.env.word_lists,
                                 t_.env.beep,
                                 folder_.path(),
                                 t_.clock,
                                 t_.env.wall_clock,
                                 ended_,
                                 {},
                                 {}});
    // Returning the only sender hands the test control of when the channel closes.
    return std::move(tx);
  }
  // Builds the slip from a real match of "damn" against the current word set and censor style;
  // at(0) throws if nothing matches, failing the test rather than sending an empty slip.
  TranscriberMessage slip() {
    auto hits = t_.env.word_lists->read([](const words::WordSet& set, settings::CensorStyle s) {
      return matcher::find_hits("damn", set, s);
    });
    return {TranscriberMessage::Slip{{hits.at(0), 1}}};
  }
  // Joins a thread a failed test left running; destroying a joinable std::thread would terminate
  // the process.
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
  }

  TempFolder folder_;
  TestEnv t_{folder_.path()};
  std::shared_ptr<SessionRecord> record_ = std::make_shared<SessionRecord>();
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

TEST_F(PumpThread, EndsWhenTheTranscriptionThreadLetsGoAndFilesTheSession) {
  auto tx = start();
  tx.send(slip());
  tx.send({TranscriberMessage::Committed{"well damn it"}});
  // Dropping the last sender is the only end signal here, so join returns only after the pump has
  // filed the session and emitted "stopped".
  tx.reset();
  thread_.join();

  const auto events = t_.sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "vx://slip");
  EXPECT_EQ(events[1].name, "vx://transcript");
  EXPECT_EQ(events[2].name + " " + events[2].payload, "vx://stopped null");
  for (const auto& e : events) EXPECT_EQ(e.thread, "vexmoor-pump");
  EXPECT_TRUE(ended_->load());
  // Filing means the session is written to the stats file on disk, not only kept in memory.
  EXPECT_EQ(stats::load_store(folder_.path()).sessions.size(), 1u);
}

TEST_F(PumpThread, AnErrorEndsItAndWhatFollowsIsNotCounted) {
  auto tx = start();
  tx.send(slip());
  tx.send({TranscriberMessage::Error{"Could not initialize the speech model"}});
  tx.send(slip());
  // The error alone ends the pump, so the slip sent after it is never counted and "damn" stays at
  // 1.
  thread_.join();  // without the sender going away
  EXPECT_THAT(t_.sink->lines(), ElementsAre(StartsWith("vx://slip "),
                                            R"(vx://error "Could not initialize the speech model")",
                                            "vx://stopped null"));
  std::lock_guard lock(record_->mutex);
  EXPECT_EQ(record_->session.counts.at("damn"), 1u);
}

}  // namespace
}  // namespace vx::session
