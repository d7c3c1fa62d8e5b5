// The session commands on a session put in the slot by hand: snapshots,
// stopping, dismissing a slip, and the names and ids of new sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "json/json.h"
#include "matcher/matcher.h"
#include "session/commands.h"
#include "session_fakes.h"
#include "stats/store.h"
#include "words/words.h"

namespace vx::session {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::TestEnv;
using testing::text_of;

// Builds a past session that started at the given hour on the given March 2026 day, with the given
// word counts, to seed the store's history; every one gets the id "x", and the tests below read
// only its start and its counts.
stats::Session filed(int day, int hour, std::map<std::string, std::uint32_t> counts) {
  stats::Session s;
  s.id = "x";
  s.started = stats::local_datetime_from_fields(2026, 3, day, hour, 0, 0);
  s.counts = std::move(counts);
  return s;
}

class Commands : public ::testing::Test {
 protected:
  // A running session without threads: what the commands see of one.
  LiveSession& put_session(std::map<std::string, std::uint32_t> counts,
                           std::vector<std::uint32_t> offsets, std::uint32_t level = 0) {
    LiveSession live;
    // The capture is named "Desk Mic" and gets an atomic flag set to false and an atomic level of
    // `level`; the snapshot reports that name as its device and, as the first test shows, a level
    // of 250 as 0.25.
    live.mic = audio::MicCapture("Desk Mic", std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<std::atomic<std::uint32_t>>(level), {});
    // The start comes from the fake clock, so advancing that clock is what moves elapsedSecs.
    live.started = t_.clock->now();
    live.record = std::make_shared<SessionRecord>();
    live.record->session.id = "20260309-210500";
    live.record->session.name = "Morning";
    live.record->session.counts = std::move(counts);
    live.record->session.slip_offsets = std::move(offsets);
    // Shares the fixture's ended_ flag, so a test can mark this session's pipeline as finished by
    // storing true in ended_.
    live.pump_ended = ended_;
    // emplace on the optional slot destroys any session already there; the reference returned is
    // to the session now in the slot, not to the moved-from local.
    t_.env.session->live.emplace(std::move(live));
    return *t_.env.session->live;
  }
  // Copies the session under the record's own mutex, the lock that guards the record.
  stats::Session record() {
    std::lock_guard lock(t_.env.session->live->record->mutex);
    return t_.env.session->live->record->session;
  }

  TempFolder folder_;
  // folder_ is declared before t_, so it is built first and its path exists when the environment
  // is made from it.
  TestEnv t_{folder_.path()};
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// vsYesterday comes out as 3: the 4 slips filed on the 9th less the 1 filed on the 8th. The live
// session's 3 are not added, and the 7th plays no part; the top list is in count order, masked in
// the Vowels style.
TEST_F(Commands, SnapshotOfARunningSession) {
  t_.env.settings->value.censor = settings::CensorStyle::Vowels;
  // Today (the 9th) 4 slips, yesterday 1.
  t_.env.store->store.sessions = {filed(9, 10, {{"shit", 4}}), filed(8, 23, {{"damn", 1}}),
                                  filed(7, 12, {{"damn", 9}})};
  put_session({{"damn", 2}, {"fuck", 1}}, {3, 10, 12}, 250);
  // 75.9 s shows as 75: elapsed seconds are cut down, not rounded.
  t_.clock->advance(75'900ms);
  const char* expected =
      R"({"name":"Morning","elapsedSecs":75,"total":3,"top":[{"censored":"d*mn","count":2},)"
      R"({"censored":"f*ck","count":1}],"listening":true,"device":"Desk Mic","level":0.25,)"
      R"("vsYesterday":3})";
  // The snapshot of a given session and the one found through the slot must give the same text.
  EXPECT_EQ(text_of(session_snapshot_of(t_.env, *t_.env.session->live)), expected);
  auto snap = session_snapshot(t_.env);
  ASSERT_TRUE(snap);
  EXPECT_EQ(text_of(*snap), expected);
}

TEST_F(Commands, SnapshotWithoutACaptureOrWithAStartInTheFuture) {
  auto& live = put_session({}, {});
  live.mic.reset();
  // A start 5 s ahead of the clock gives 0 elapsed, not a negative. With no capture, device is
  // empty and level is 0, yet listening stays true.
  live.started = t_.clock->now() + 5s;
  EXPECT_EQ(text_of(session_snapshot_of(t_.env, live)),
            R"({"name":"Morning","elapsedSecs":0,"total":0,"top":[],"listening":true,)"
            R"("device":"","level":0.0,"vsYesterday":0})");
}

TEST_F(Commands, NothingRunning) {
  EXPECT_EQ(session_snapshot(t_.env), std::nullopt);
  EXPECT_EQ(text_of(stop_session(t_.env)), "error: No session is running.");
}

// The stopped answer has listening false, an empty device and level 0, though the capture had a
// level of 600. vsYesterday is 2, the 2 filed today with none yesterday, and the live session's 1
// is not added.
TEST_F(Commands, StopAnswersTheFinalFiguresAndEmptiesTheSlot) {
  t_.env.store->store.sessions = {filed(9, 8, {{"damn", 2}})};
  put_session({{"damn", 1}}, {4}, 600);
  t_.clock->advance(12s);
  EXPECT_EQ(text_of(stop_session(t_.env)),
            R"({"name":"Morning","elapsedSecs":12,"total":1,"top":[{"censored":"d***","count":1}],)"
            R"("listening":false,"device":"","level":0.0,"vsYesterday":2})");
  EXPECT_FALSE(t_.env.session->live);
  EXPECT_EQ(session_snapshot(t_.env), std::nullopt);
}

// Storing true in the ended flag makes the next command find the slot empty, not a running
// session.
TEST_F(Commands, ASessionWhosePipelineEndedIsClearedForTheNextCommand) {
  put_session({{"damn", 1}}, {4});
  ended_->store(true);
  EXPECT_EQ(session_snapshot(t_.env), std::nullopt);
  EXPECT_FALSE(t_.env.session->live);

  // A new start is not refused as "already running".
  put_session({}, {});
  // The session just put in shares the same ended flag, which is still true, so start clears it
  // instead of refusing; the start then fails at the model check and leaves the slot empty.
  EXPECT_EQ(text_of(start_session(t_.env, "next")),
            "error: The speech model isn't downloaded yet \u2014 get it in Settings.");
  EXPECT_FALSE(t_.env.session->live);
}

// Each case uses offsets {3, 10, 12}. A count of 1 drops the word's entry, a count of 3 becomes 2,
// and in both cases the last offset is removed. A word with no count leaves counts and offsets as
// they were, but the word is still allowed.
TEST_F(Commands, DismissTakesOneSlipOffAndAllowsTheWord) {
  struct Case {
    std::map<std::string, std::uint32_t> counts;
    std::string phrase;
    std::map<std::string, std::uint32_t> counts_after;
    std::vector<std::uint32_t> offsets_after;
  };
  const std::vector<Case> cases = {
      {{{"fuck", 1}, {"damn", 2}}, "fuck", {{"damn", 2}}, {3, 10}},
      {{{"fuck", 3}}, "fuck", {{"fuck", 2}}, {3, 10}},
      {{{"damn", 3}}, "fuck", {{"damn", 3}}, {3, 10, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    TempFolder data;
    // A folder and environment per case, so the overlay file saved by one case is not read by the
    // next.
    TestEnv t(data.path());
    LiveSession live;
    live.started = t.clock->now();
    live.record = std::make_shared<SessionRecord>();
    live.record->session.counts = c.counts;
    live.record->session.slip_offsets = {3, 10, 12};
    t.env.session->live.emplace(std::move(live));

    auto answer = dismiss_slip(t.env, c.phrase);
    ASSERT_TRUE(std::holds_alternative<SessionSnapshot>(answer)) << text_of(answer);
    const auto& s = t.env.session->live->record->session;
    EXPECT_EQ(s.counts, c.counts_after);
    EXPECT_EQ(s.slip_offsets, c.offsets_after);
    EXPECT_EQ(std::get<SessionSnapshot>(answer).total, stats::session_slips(s));
    // The allowance is written to the overlay file in the data folder, even in the case where
    // nothing was counted.
    EXPECT_TRUE(words::load_overlay_file(data.path()).allowed.contains(c.phrase));
  }
}

// The error answer still comes after the word lists are changed: the exact word stops matching,
// while "fucks" is a longer word and still gives one hit.
TEST_F(Commands, DismissWithoutASessionStillAllowsTheWord) {
  EXPECT_EQ(text_of(dismiss_slip(t_.env, "fuck")), "error: No session is running.");
  auto hits = [&](std::string_view text) {
    return t_.env.word_lists->read([&](const words::WordSet& set, settings::CensorStyle s) {
      return matcher::find_hits(text, set, s).size();
    });
  };
  // The whole word no longer counts; a longer one still does.
  EXPECT_EQ(hits("oh fuck"), 0u);
  EXPECT_EQ(hits("oh fucks"), 1u);
}

// A plain file where the data folder's parent should be means the overlay cannot be saved; the
// answer is then an error text and the count stays at 1, so the session is left as it was.
TEST_F(Commands, DismissFailsWhenTheWordListCannotBeSaved) {
  const auto blocker = folder_.path() / "blocker";
  std::ofstream(blocker) << "x";
  t_.env.data_folder = blocker / "data";
  put_session({{"fuck", 1}}, {3});
  auto answer = dismiss_slip(t_.env, "fuck");
  EXPECT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(record().counts.at("fuck"), 1u);
}

// respond_with_snapshot resolves with the snapshot's JSON, rejects with the error text, and
// resolves an empty optional as "null", in the order the four answers are given.
TEST(RespondWithSnapshot, ResolvesRejectsOrAnswersNull) {
  struct NoWindow final : shell::Window {
    std::string_view label() const override { return "main"; }
    void set_always_on_top(bool) override {}
    bool is_always_on_top() const override { return false; }
  };
  shell::Config config;
  shell::App app(config, nullptr);
  NoWindow window;
  std::vector<std::pair<bool, std::string>> got;
  auto respond = [&](auto answer) {
    shell::Request req(app, window, "session_snapshot", json::Value::object(),
                       [&](bool ok, std::string text) { got.emplace_back(ok, std::move(text)); });
    respond_with_snapshot(req, answer);
  };
  // The fields are in the same order as the JSON keys: name, elapsedSecs, total, top, listening,
  // device, level, vsYesterday.
  SessionSnapshot snap{"S", 1, 0, {}, true, "Mic", 0.5f, 0};
  respond(SnapshotAnswer(snap));
  respond(SnapshotAnswer(std::string(kNoSession)));
  respond(std::optional<SessionSnapshot>());
  respond(std::optional<SessionSnapshot>(snap));
  const std::string json =
      R"({"name":"S","elapsedSecs":1,"total":0,"top":[],"listening":true,"device":"Mic",)"
      R"("level":0.5,"vsYesterday":0})";
  EXPECT_EQ(got,
            (std::vector<std::pair<bool, std::string>>{
                {true, json}, {false, "No session is running."}, {true, "null"}, {true, json}}));
}

// Names use a 12-hour clock with no leading zero, so hour 0 is 12 AM and hour 12 is 12 PM. Ids are
// YYYYMMDD-HHMMSS in 24-hour time, and the 0.9 s fraction is dropped, so 23:59:59.9 stays 235959
// on the 9th.
TEST(SessionNames, FromTheLocalClock) {
  struct Case {
    int hour, minute, second;
    std::string name, id;
  };
  const std::vector<Case> cases = {
      {21, 5, 3, "9:05 PM session", "20260309-210503"},
      {0, 7, 0, "12:07 AM session", "20260309-000700"},
      {12, 0, 59, "12:00 PM session", "20260309-120059"},
      {9, 30, 9, "9:30 AM session", "20260309-093009"},
      {23, 59, 59, "11:59 PM session", "20260309-235959"},
  };
  for (const auto& c : cases) {
    auto at =
        stats::local_datetime_from_fields(2026, 3, 9, c.hour, c.minute, c.second, 900'000'000);
    EXPECT_EQ(default_session_name(at), c.name);
    EXPECT_EQ(session_id(at), c.id);
  }
}

}  // namespace
}  // namespace vx::session
