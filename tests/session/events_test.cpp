// Transcript pieces and the JSON of the events and the snapshot.
#include <gtest/gtest.h>

#include "json/json.h"
#include "session/commands.h"
#include "session/events.h"
#include "words/words.h"

namespace vx::session {
namespace {

using settings::CensorStyle;

// Wraps the segments as the interim part of an event with no committed part, and returns only the
// compact JSON of that interim array.
std::string pieces(const std::vector<TranscriptSegment>& segments) {
  json::Value v = transcript_event_value({segments, std::nullopt});
  return json::to_compact(v["interim"]);
}

// Masked words become tile pieces and the text between them becomes plain pieces. Empty text gives
// an empty array, and two matches with only a space between them give three pieces. "Damn" is
// shown as "d*mn", lower case, in the Vowels style.
TEST(TranscriptSegments, SplitsPlainTextAndMaskedWords) {
  struct Case {
    std::string text;
    CensorStyle style;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"well damn it", CensorStyle::Initial,
       R"([{"text":"well ","tile":false},{"text":"d***","tile":true},{"text":" it","tile":false}])"},
      {"damn", CensorStyle::Initial, R"([{"text":"d***","tile":true}])"},
      {"", CensorStyle::Initial, "[]"},
      {"hello there", CensorStyle::Initial, R"([{"text":"hello there","tile":false}])"},
      {"Damn it, shit!", CensorStyle::Vowels,
       R"([{"text":"d*mn","tile":true},{"text":" it, ","tile":false},)"
       R"({"text":"sh*t","tile":true},{"text":"!","tile":false}])"},
      // Byte offsets past a multi-byte letter still cut at the right places.
      {"caf\u00e9 damn", CensorStyle::Initial,
       R"([{"text":"café ","tile":false},{"text":"d***","tile":true}])"},
      {"damn damn", CensorStyle::Initial,
       R"([{"text":"d***","tile":true},{"text":" ","tile":false},{"text":"d***","tile":true}])"},
  };
  for (const auto& c : cases) {
    // Each case builds the lists from an empty overlay in that case's style.
    words::WordListState lists(words::build_word_set({}), c.style);
    EXPECT_EQ(pieces(transcript_segments(c.text, lists)), c.expected) << c.text;
  }
}

// An overlay that allows "damn" takes it out of the set, so the whole line stays one plain piece.
TEST(TranscriptSegments, FollowTheWordSetInForce) {
  words::Overlay overlay;
  overlay.allowed.insert("damn");
  words::WordListState lists(words::build_word_set(overlay));
  EXPECT_EQ(pieces(transcript_segments("well damn it", lists)),
            R"([{"text":"well damn it","tile":false}])");
}

// Keys come in a fixed order: interim before committed. A default event has both parts null, tiers
// are written in lower case, and a negative vsYesterday keeps its sign.
TEST(EventPayloads, AreCompactWithKeysInOrder) {
  TranscriptEvent committed{std::vector<TranscriptSegment>{},
                            std::vector<TranscriptSegment>{{"hi ", false}, {"d***", true}}};
  EXPECT_EQ(
      json::to_compact(transcript_event_value(committed)),
      R"({"interim":[],"committed":[{"text":"hi ","tile":false},{"text":"d***","tile":true}]})");
  EXPECT_EQ(json::to_compact(transcript_event_value({})), R"({"interim":null,"committed":null})");

  SlipEvent slip{"f***", words::Tier::Strong, "fuck", 4, {{"f***", 3}, {"d*mn", 1}}};
  EXPECT_EQ(json::to_compact(slip_event_value(slip)),
            R"({"censored":"f***","tier":"strong","phrase":"fuck","total":4,)"
            R"("top":[{"censored":"f***","count":3},{"censored":"d*mn","count":1}]})");

  SessionSnapshot snap{"Morning call", 75, 3, {{"d***", 2}}, true, "Desk Mic", 0.25f, -2};
  EXPECT_EQ(json::to_compact(write_session_snapshot(snap)),
            R"({"name":"Morning call","elapsedSecs":75,"total":3,)"
            R"("top":[{"censored":"d***","count":2}],"listening":true,"device":"Desk Mic",)"
            R"("level":0.25,"vsYesterday":-2})");
}

}  // namespace
}  // namespace vx::session
