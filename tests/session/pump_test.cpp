// The pump's decisions, one message at a time, on a fake clock: counting,
// beeps and their cooldown, the events, and filing at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "matcher/matcher.h"
#include "session/pump.h"
#include "session_fakes.h"
#include "stats/store.h"

namespace vx::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempFolder;
using testing::TestEnv;
using transcribe::TranscriberMessage;

// One pump over a fresh environment, driven by hand.
struct Rig {
  // Gives the pump job the environment's own sink, settings, store, word lists, beep channel and
  // clocks, plus the rig's record and ended flag, so the test sees every effect of the pump
  // through the same objects.
  explicit Rig(const std::filesystem::path& data_folder) : t(data_folder) {
    job.events = t.env.events;
    job.record = record;
    job.started = t.clock->now();
    job.settings = t.env.settings;
    job.store = t.env.store;
    job.word_lists = t.env.word_lists;
    job.beep = t.env.beep;
    job.data_folder = data_folder;
    job.clock = t.clock;
    job.wall_clock = t.env.wall_clock;
    job.ended = ended;
  }

  // A slip of a listed word as the transcription thread reports it.
  TranscriberMessage slip(std::string_view word, std::uint64_t count = 1) {
    // Runs the matcher over the word with the lists and style in force, requires exactly one hit,
    // and wraps that hit with the count as a Slip message.
    auto hits = t.env.word_lists->read([&](const words::WordSet& set, settings::CensorStyle s) {
      return matcher::find_hits(word, set, s);
    });
    EXPECT_EQ(hits.size(), 1u) << word;
    return {TranscriberMessage::Slip{{hits.at(0), count}}};
  }

  // Drains the beep channel without waiting; std::get throws if anything other than a PlaySound
  // was queued.
  std::vector<beep::PlaySound> beeps() {
    std::vector<beep::PlaySound> out;
    channel::RecvStatus status;
    while (auto r = t.beeps.try_recv(&status)) out.push_back(std::get<beep::PlaySound>(*r));
    return out;
  }

  // Copies the session under the record's mutex.
  stats::Session session() {
    std::lock_guard lock(record->mutex);
    return record->session;
  }

  TestEnv t;
  std::shared_ptr<SessionRecord> record = std::make_shared<SessionRecord>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  PumpJob job;
  SessionPump pump{job};
};

class Pump : public ::testing::Test {
 protected:
  TempFolder folder_;
};

// The cooldown is measured from the last beep, not from the last slip, and a gap exactly equal to
// it is allowed. In "a skipped slip does not restart it", the slip at 400 ms is silent, and the
// one at 700 ms is 700 ms after the beep, so it beeps.
TEST_F(Pump, BeepsUnlessTheCooldownStillRuns) {
  struct Case {
    const char* what;
    std::uint64_t cooldown_ms;
    std::vector<std::chrono::milliseconds> gaps;  // before each slip
    std::vector<bool> beeps;
  };
  const std::vector<Case> cases = {
      {"the first slip beeps", 700, {0ms}, {true}},
      {"699 ms is too soon, 700 ms is not", 700, {0ms, 699ms, 1ms}, {true, false, true}},
      {"no cooldown", 0, {0ms, 0ms, 0ms}, {true, true, true}},
      {"a skipped slip does not restart it", 700, {0ms, 400ms, 300ms}, {true, false, true}},
      {"measured from the last beep", 700, {0ms, 700ms, 699ms, 1ms}, {true, true, false, true}},
      {"the longest cooldown", 5000, {0ms, 4999ms, 1ms}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(folder_.path());
    rig.t.env.settings->value.beepCooldownMs = c.cooldown_ms;
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      rig.t.clock->advance(c.gaps[i]);
      EXPECT_TRUE(rig.pump.handle(rig.slip("damn")));
      EXPECT_EQ(rig.beeps().size(), c.beeps[i] ? 1u : 0u) << "slip " << i;
    }
    // Every slip counts and is shown, beep or not.
    EXPECT_EQ(rig.session().counts.at("damn"), c.gaps.size());
    // One event per slip, whether it beeped or not.
    EXPECT_EQ(rig.t.sink->events().size(), c.gaps.size());
  }
}

// Each beep takes its sound, volume and length from the settings at the time of the slip; a volume
// of 0 still queues a beep.
TEST_F(Pump, BeepsWithTheSettingsOfTheMoment) {
  Rig rig(folder_.path());
  auto& s = rig.t.env.settings->value;
  s.sound = settings::Sound::Bell;
  s.volume = 0.05f;
  s.beepLength = 2.0f;
  s.beepCooldownMs = 0;
  rig.pump.handle(rig.slip("damn"));
  // A change saved during the session applies from the next slip on.
  settings::Settings changed = s;
  changed.sound = settings::Sound::Tick;
  changed.volume = 0.0f;
  changed.beepLength = 0.5f;
  rig.t.env.settings->replace(changed);
  rig.pump.handle(rig.slip("shit"));
  auto beeps = rig.beeps();
  ASSERT_EQ(beeps.size(), 2u);
  EXPECT_EQ(beeps[0].sound, settings::Sound::Bell);
  EXPECT_EQ(beeps[0].volume, 0.05f);
  EXPECT_EQ(beeps[0].length, 2.0f);
  EXPECT_EQ(beeps[1].sound, settings::Sound::Tick);
  EXPECT_EQ(beeps[1].volume, 0.0f);
  EXPECT_EQ(beeps[1].length, 0.5f);
}

// With both ends of the beep channel gone, handle still returns true and every slip is counted and
// shown.
TEST_F(Pump, CountsWithoutABeepThread) {
  Rig rig(folder_.path());
  rig.job.beep.reset();
  rig.t.beeps.reset();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(rig.pump.handle(rig.slip("damn")));
  EXPECT_EQ(rig.session().counts.at("damn"), 2u);
  EXPECT_EQ(rig.t.sink->events().size(), 2u);
}

// A count of 0 is taken as 1. The pump adds one offset per slip counted, each 7: the 7.5 s since
// the start, cut to whole seconds. There is still only one beep and one event, carrying the new
// total.
TEST_F(Pump, ASlipWithACountAddsThatManyAndEmitsOnce) {
  struct Case {
    std::uint64_t count;
    std::uint32_t added;
  };
  for (const auto& c : std::vector<Case>{{3, 3}, {1, 1}, {0, 1}}) {
    SCOPED_TRACE(c.count);
    Rig rig(folder_.path());
    rig.t.clock->advance(7500ms);
    rig.pump.handle(rig.slip("damn", c.count));
    auto s = rig.session();
    EXPECT_EQ(s.counts.at("damn"), c.added);
    EXPECT_EQ(s.slip_offsets, std::vector<std::uint32_t>(c.added, 7));
    EXPECT_EQ(rig.beeps().size(), 1u);
    auto events = rig.t.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].payload, ::testing::HasSubstr("\"total\":" + std::to_string(c.added)));
  }
}

// "censored" uses the word lists' own mask (d***), while the top list uses the Vowels style from
// the settings. The second report adds 2, giving a total of 3 and offsets {0, 2, 2}.
TEST_F(Pump, SlipEventsCarryTheReportAndTheTopWordsInTheSettingsStyle) {
  Rig rig(folder_.path());
  // The word lists mask in their own style; the top list follows the settings.
  rig.t.env.settings->value.censor = settings::CensorStyle::Vowels;
  rig.pump.handle(rig.slip("damn"));
  rig.t.clock->advance(2s);
  rig.pump.handle(rig.slip("shit", 2));
  EXPECT_THAT(
      rig.t.sink->lines(),
      ElementsAre(
          R"(vx://slip {"censored":"d***","tier":"mild","phrase":"damn","total":1,"top":[{"censored":"d*mn","count":1}]})",
          R"(vx://slip {"censored":"s***","tier":"strong","phrase":"shit","total":3,"top":[{"censored":"sh*t","count":2},{"censored":"d*mn","count":1}]})"));
  EXPECT_EQ(rig.session().slip_offsets, (std::vector<std::uint32_t>{0, 2, 2}));
}

TEST_F(Pump, TextBecomesTranscriptEvents) {
  Rig rig(folder_.path());
  // Interim text fills interim with committed null, committed text gives an empty interim, and
  // empty interim text gives an empty array.
  EXPECT_TRUE(rig.pump.handle({TranscriberMessage::Interim{"well damn it"}}));
  EXPECT_TRUE(rig.pump.handle({TranscriberMessage::Committed{"damn"}}));
  EXPECT_TRUE(rig.pump.handle({TranscriberMessage::Interim{""}}));
  EXPECT_THAT(
      rig.t.sink->lines(),
      ElementsAre(
          R"(vx://transcript {"interim":[{"text":"well ","tile":false},{"text":"d***","tile":true},{"text":" it","tile":false}],"committed":null})",
          R"(vx://transcript {"interim":[],"committed":[{"text":"d***","tile":true}]})",
          R"(vx://transcript {"interim":[],"committed":null})"));
  // Text alone counts nothing.
  EXPECT_TRUE(rig.session().counts.empty());
  EXPECT_THAT(rig.beeps(), IsEmpty());
}

// handle returns false on an error, which is what ends the loop; finish then reports the stop
// after the error.
TEST_F(Pump, AnErrorIsShownAndEndsTheLoop) {
  Rig rig(folder_.path());
  EXPECT_FALSE(
      rig.pump.handle({TranscriberMessage::Error{"The speech model failed on a chunk of audio"}}));
  rig.pump.finish();
  EXPECT_THAT(rig.t.sink->lines(),
              ElementsAre(R"(vx://error "The speech model failed on a chunk of audio")",
                          "vx://stopped null"));
}

// A session is filed if it has a slip or has run for at least 30 s: 29.999 s is not filed, 30 s
// is. In every case, listened_secs is cut to whole seconds, the end is stamped from the wall
// clock, the ended flag is set and the stop is reported last.
TEST_F(Pump, FilesSessionsWithASlipOrOfThirtySeconds) {
  struct Case {
    std::chrono::milliseconds listened;
    int slips;
    bool filed;
  };
  const std::vector<Case> cases = {
      {29'999ms, 0, false}, {30s, 0, true}, {5s, 1, true}, {0s, 0, false}, {3h, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.listened.count()) + " ms, slips " + std::to_string(c.slips));
    TempFolder data;
    Rig rig(data.path());
    rig.record->session.id = "20260309-210500";
    rig.record->session.name = "Evening";
    for (int i = 0; i < c.slips; ++i) rig.pump.handle(rig.slip("damn"));
    rig.t.clock->advance(c.listened);
    rig.pump.finish();

    auto s = rig.session();
    EXPECT_EQ(s.listened_secs, static_cast<std::uint64_t>(c.listened.count() / 1000));
    EXPECT_EQ(s.ended, stats::local_datetime(rig.t.env.wall_clock()));
    EXPECT_TRUE(rig.ended->load());
    EXPECT_EQ(rig.t.sink->lines().back(), "vx://stopped null");

    const auto file = data.path() / stats::kStatsFileName;
    EXPECT_EQ(std::filesystem::exists(file), c.filed);
    EXPECT_EQ(rig.t.env.store->store.sessions.size(), c.filed ? 1u : 0u);
    if (c.filed) {
      // The saved file reads back equal to the session in memory.
      EXPECT_EQ(stats::load_store(data.path()).sessions, std::vector<stats::Session>{s});
    }
  }
}

// The page is told why, under one "Could not save your stats" however the
// save failed.
TEST_F(Pump, AFailedSaveIsShownAndTheSessionKeptInMemory) {
  // A file where the data folder's parent should be: the folder cannot be made.
  const auto blocker = folder_.path() / "blocker";
  std::ofstream(blocker) << "x";
  // A folder where stats.json goes: the rename fails.
  const auto taken = folder_.path() / "taken";
  std::filesystem::create_directories(taken / "stats.json" / "inside");
  struct Case {
    std::filesystem::path data_folder;
    std::string shown;
  };
  // The first failure is in making the folder, the second is in replacing stats.json; both are
  // shown after the same prefix.
  const Case cases[] = {
      {blocker / "data", "Could not save your stats: Could not create " +
                             (blocker / "data").string() +
                             ": a file stands where a folder should be"},
      {taken, "Could not save your stats: a folder stands in the way"},
  };
  for (const auto& c : cases) {
    Rig rig(c.data_folder);
    rig.pump.handle(rig.slip("damn"));
    rig.pump.finish();
    EXPECT_THAT(rig.t.sink->lines(),
                ElementsAre(::testing::StartsWith("vx://slip "), "vx://error \"" + c.shown + "\"",
                            "vx://stopped null"));
    // Even when the save fails, the session stays in the in-memory store with its count.
    ASSERT_EQ(rig.t.env.store->store.sessions.size(), 1u);
    EXPECT_EQ(rig.t.env.store->store.sessions[0].counts.at("damn"), 1u);
  }
}

}  // namespace
}  // namespace vx::session
