/*
 * Tests phrase cleaning and the word-list commands. Each command takes the shared WordListState
 * and a data directory, changes the overlay of user additions, removals, allowances and tier
 * switches, saves it there as wordlist.json, and answers either a WordListView or a message
 * string. The fixture gives each test a fresh temporary directory and a state built from an empty
 * overlay, so every view starts from the built-in tiers. hit_phrases runs the matcher on the
 * current set, which checks that each change reaches matching as well as the view.
 */
#include "words/wordlist.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "json/datafile.h"
#include "matcher/matcher.h"

namespace vx::words {
namespace {
namespace fs = std::filesystem;

// An unreadable file yields "<missing>", so a comparison with expected file text fails visibly
// instead of throwing on an empty optional.
std::string read_file(const fs::path& p) {
  return datafile::read_all(p).value_or("<missing>");
}

TEST(CleanPhrase, CleansOrRefuses) {
  const std::string too_short = "That's too short to match anything useful.";
  const std::string too_long = "That's longer than anything you'd say by accident.";
  const std::string forty(40, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Frick! ", "frick"},
      {"Son-of-a  GUN", "sonofa gun"},
      {"bloody\thell", "bloodyhell"},
      {"don't", "dont"},
      {"don\u2019t stop", "dont stop"},
      {"\u00a0\u2003 ffs   omg \u3000\n", "ffs omg"},
      {"\u0130STANBUL", "istanbul"},
      {"\u212Aick", "kick"},
      {"caf\u00e9 ol\u00e9", "caf ol"},
      {"r2d2", "rd"},
      {forty, forty},
      {forty + " !", forty},
      {"\u00e9!", too_short},
      {"a", too_short},
      {"  ", too_short},
      {"", too_short},
      {"12 34", too_short},
      {forty + "a", too_long},
      {std::string(20, 'a') + " " + std::string(20, 'b'), too_long},
  };
  // Each case yields either a PhraseError, whose message is compared with the expected text, or
  // the cleaned phrase.
  for (const auto& [raw, want] : cases) {
    auto got = clean_phrase(raw);
    if (auto* err = std::get_if<PhraseError>(&got)) {
      EXPECT_EQ(err->message, want) << raw;
    } else {
      EXPECT_EQ(std::get<std::string>(got), want) << raw;
    }
  }
}

class WordListCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep parallel runs apart, and the removal clears anything an
    // earlier crashed run left behind.
    dir_ = fs::path(testing::TempDir()) /
           ("wordlist-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Records a failure and returns an empty view so the test carries on instead of throwing from
  // std::get on a message.
  WordListView ok(const WordListAnswer& answer) {
    if (const auto* msg = std::get_if<std::string>(&answer)) {
      ADD_FAILURE() << "unexpected message: " << *msg;
      return {};
    }
    return std::get<WordListView>(answer);
  }
  // Gives "<view>" for a view, so a check that expected a refusal fails with a readable value.
  std::string message(const WordListAnswer& answer) {
    if (const auto* msg = std::get_if<std::string>(&answer)) return *msg;
    return "<view>";
  }
  // Returns nullptr when the phrase is absent from that tier, which tests use to show that a word
  // left a tier or was never put there.
  static const WordView* word(const WordListView& view, Tier tier, std::string_view phrase) {
    for (const auto& t : view.tiers) {
      if (t.tier != tier) continue;
      for (const auto& w : t.words) {
        if (w.phrase == phrase) return &w;
      }
    }
    return nullptr;
  }
  // Reads the set and censor style through the state's read call and collects the phrases of the
  // matcher's hits in order.
  std::vector<std::string> hit_phrases(std::string_view text) {
    return state_.read([&](const WordSet& set, settings::CensorStyle style) {
      std::vector<std::string> out;
      for (const auto& h : matcher::find_hits(text, set, style)) out.push_back(h.phrase);
      return out;
    });
  }

  fs::path dir_;
  WordListState state_{build_word_set(Overlay{})};
};

// The built-in lists hold 26 mild, 44 strong and 12 blasphemy phrases, and slurs start empty.
// There are 83 built-in allowed phrases. The Vowels style censors "christ almighty" as "chr*st
// *lm*ghty".
TEST_F(WordListCommandTest, ViewShowsEveryTierInOrder) {
  state_.set_censor(settings::CensorStyle::Vowels);
  const WordListView view = word_list(state_);
  ASSERT_EQ(view.tiers.size(), 4u);
  EXPECT_EQ(view.tiers[0].words.size(), 26u);
  EXPECT_EQ(view.tiers[1].words.size(), 44u);
  EXPECT_EQ(view.tiers[2].words.size(), 12u);
  EXPECT_TRUE(view.tiers[3].words.empty());
  EXPECT_EQ(view.tiers[0].words.front().phrase, "arse");
  EXPECT_EQ(view.tiers[0].words.back().phrase, "wanky");
  for (const auto& t : view.tiers) {
    EXPECT_TRUE(
        std::is_sorted(t.words.begin(), t.words.end(),
                       [](const WordView& a, const WordView& b) { return a.phrase < b.phrase; }));
  }
  EXPECT_EQ(view.allowed.size(), 83u);
  EXPECT_TRUE(view.userAllowed.empty());

  // The JSON keeps the keys in the order tiers, allowed, userAllowed, and shows blasphemy and
  // slurs off by default.
  const json::Value v = word_list_view_value(view);
  EXPECT_EQ(json::to_compact(v["tiers"][2]["words"][0]),
            R"({"phrase":"christ almighty","censored":"chr*st *lm*ghty","enabled":true,)"
            R"("custom":false})");
  json::Value slur = v["tiers"][3];
  EXPECT_EQ(json::to_compact(slur),
            R"({"tier":"slur","label":"Slurs","blurb":"Empty until you add to it. Counted on )"
            R"(its own.","enabled":false,"words":[]})");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tiers", "allowed", "userAllowed"}));
  EXPECT_EQ(v["tiers"][2]["enabled"], false);
  EXPECT_EQ(v["tiers"][0]["label"], "Mild");
}

TEST_F(WordListCommandTest, AddWordCleansAndDerivesInfix) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"  Frick! ", "frick", true},
      {"dang", "dang", true},
      {"gah", "gah", false},
      {"ffs omg", "ffs omg", false},
  };
  // Each add must save the whole overlay; the file matches overlay_file_text of the final
  // snapshot. The later hit on "frickin" shows that an entry flagged infix matches inside a longer
  // word.
  for (const auto& [raw, phrase, infix] : cases) {
    const WordListView view = ok(add_word(state_, dir_, raw, Tier::Mild));
    const WordView* w = word(view, Tier::Mild, phrase);
    ASSERT_NE(w, nullptr) << raw;
    EXPECT_TRUE(w->custom);
    EXPECT_TRUE(w->enabled);
    EXPECT_EQ(state_.snapshot_overlay().added.back(), (Entry{phrase, Tier::Mild, infix}));
  }
  EXPECT_EQ(read_file(dir_ / "wordlist.json"), overlay_file_text(state_.snapshot_overlay()));
  EXPECT_EQ(hit_phrases("oh frickin dang ffs omg"),
            (std::vector<std::string>{"frick", "dang", "ffs omg"}));
}

// A duplicate is refused whatever its case or tier. None of the refusals touch the saved file or
// the overlay.
TEST_F(WordListCommandTest, AddWordRefusals) {
  ok(add_word(state_, dir_, "gah", Tier::Slur));
  const std::string before = read_file(dir_ / "wordlist.json");
  EXPECT_EQ(message(add_word(state_, dir_, "GAH", Tier::Mild)), "That one's already on the list.");
  EXPECT_EQ(message(add_word(state_, dir_, "\u00e9!", Tier::Mild)),
            "That's too short to match anything useful.");
  EXPECT_EQ(message(add_word(state_, dir_, std::string(41, 'x'), Tier::Mild)),
            "That's longer than anything you'd say by accident.");
  EXPECT_EQ(read_file(dir_ / "wordlist.json"), before);
  EXPECT_EQ(state_.snapshot_overlay().added, (std::vector<Entry>{{"gah", Tier::Slur, false}}));
  // Listed, but its tier is off: no match yet.
  EXPECT_TRUE(hit_phrases("gah").empty());
  // Switching the slur tier on is what lets the listed word match.
  ok(set_tier_enabled(state_, dir_, Tier::Slur, true));
  EXPECT_EQ(hit_phrases("gah"), (std::vector<std::string>{"gah"}));
}

// Adding a built-in phrase does not add an entry, even under another tier. It clears the phrase's
// removal and allowance, so the phrase stays in its built-in Strong tier, enabled and matching.
TEST_F(WordListCommandTest, AddingABuiltInBringsItBack) {
  ok(set_word_enabled(state_, dir_, "fuck", false));
  ok(allow_word(state_, dir_, "fuck"));
  EXPECT_TRUE(hit_phrases("fuck").empty());
  const WordListView view = ok(add_word(state_, dir_, "Fuck", Tier::Slur));
  const Overlay o = state_.snapshot_overlay();
  EXPECT_TRUE(o.added.empty());
  EXPECT_TRUE(o.removed.empty());
  EXPECT_TRUE(o.allowed.empty());
  EXPECT_EQ(word(view, Tier::Slur, "fuck"), nullptr);
  ASSERT_NE(word(view, Tier::Strong, "fuck"), nullptr);
  EXPECT_TRUE(word(view, Tier::Strong, "fuck")->enabled);
  EXPECT_EQ(hit_phrases("fuck"), (std::vector<std::string>{"fuck"}));
}

TEST_F(WordListCommandTest, SwitchingWordsAndTiers) {
  const WordListView off = ok(set_word_enabled(state_, dir_, "bloody", false));
  EXPECT_FALSE(word(off, Tier::Mild, "bloody")->enabled);
  // Switching a built-in off records it in removed, and switching it back on clears it.
  EXPECT_EQ(state_.snapshot_overlay().removed, StringSet{"bloody"});
  EXPECT_TRUE(hit_phrases("bloody").empty());
  const WordListView on = ok(set_word_enabled(state_, dir_, "bloody", true));
  EXPECT_TRUE(word(on, Tier::Mild, "bloody")->enabled);
  EXPECT_EQ(hit_phrases("bloody"), (std::vector<std::string>{"bloody"}));

  // A user word switched off is deleted, not recorded as removed.
  ok(add_word(state_, dir_, "frick", Tier::Mild));
  const WordListView gone = ok(set_word_enabled(state_, dir_, "frick", false));
  EXPECT_EQ(word(gone, Tier::Mild, "frick"), nullptr);
  EXPECT_TRUE(state_.snapshot_overlay().removed.empty());
  EXPECT_TRUE(state_.snapshot_overlay().added.empty());

  ok(set_tier_enabled(state_, dir_, Tier::Blasphemy, true));
  ok(set_tier_enabled(state_, dir_, Tier::Mild, false));
  const WordListView tiers = ok(set_tier_enabled(state_, dir_, Tier::Blasphemy, false));
  // The pairs follow tier order, not call order, and keep each tier's latest value, even
  // Blasphemy's false, which matches its default.
  const auto pairs = state_.snapshot_overlay().tiers;
  EXPECT_EQ(pairs,
            (std::vector<std::pair<Tier, bool>>{{Tier::Mild, false}, {Tier::Blasphemy, false}}));
  EXPECT_FALSE(tiers.tiers[0].enabled);
  EXPECT_TRUE(tiers.tiers[1].enabled);
  EXPECT_FALSE(tiers.tiers[2].enabled);
  // Words of a switched-off tier are still listed.
  EXPECT_NE(word(tiers, Tier::Mild, "damn"), nullptr);
}

TEST_F(WordListCommandTest, AllowAndUnallow) {
  const WordListView view = ok(allow_word(state_, dir_, " Sod  Off "));
  EXPECT_EQ(view.userAllowed, (std::vector<std::string>{"sod off"}));
  // The user allowance adds one to the 83 built-in allowed phrases.
  EXPECT_EQ(view.allowed.size(), 84u);
  EXPECT_TRUE(hit_phrases("sod off").empty());
  EXPECT_EQ(message(allow_word(state_, dir_, "?")), "That's too short to match anything useful.");

  // Unallowing a built-in allowed phrase leaves it allowed and unmatched.
  const WordListView kept = ok(unallow_word(state_, dir_, "class"));
  EXPECT_NE(std::find(kept.allowed.begin(), kept.allowed.end(), "class"), kept.allowed.end());
  EXPECT_TRUE(hit_phrases("class").empty());

  const WordListView back = ok(unallow_word(state_, dir_, "sod off"));
  EXPECT_TRUE(back.userAllowed.empty());
  EXPECT_EQ(hit_phrases("sod off"), (std::vector<std::string>{"sod off"}));
}

TEST_F(WordListCommandTest, DismissedPhraseStopsOnlyTheWholeWord) {
  // Success is answered by nullopt. The allowance is saved and covers only the exact word, so
  // "fucks" still matches through the listed "fuck".
  ASSERT_EQ(allow_dismissed_phrase(state_, dir_, "fuck"), std::nullopt);
  EXPECT_TRUE(hit_phrases("fuck").empty());
  EXPECT_EQ(hit_phrases("fucks"), (std::vector<std::string>{"fuck"}));
  EXPECT_EQ(load_overlay_file(dir_).allowed, StringSet{"fuck"});
}

TEST_F(WordListCommandTest, FailedSaveAnswersTheSystemTextAndChangesNothing) {
  ok(add_word(state_, dir_, "frick", Tier::Mild));
  const Overlay before = state_.snapshot_overlay();
  // A path that runs through a regular file makes every save fail with ENOTDIR.
  std::ofstream(dir_ / "file") << "x";
  const fs::path bad = dir_ / "file" / "data";
  // Every command answers the system's text for that error. The overlay stays as it was before,
  // and the earlier word still matches.
  const std::string text = std::error_code(ENOTDIR, std::generic_category()).message();
  EXPECT_EQ(message(add_word(state_, bad, "dang", Tier::Mild)), text);
  EXPECT_EQ(message(set_word_enabled(state_, bad, "frick", false)), text);
  EXPECT_EQ(message(set_tier_enabled(state_, bad, Tier::Slur, true)), text);
  EXPECT_EQ(message(allow_word(state_, bad, "frick")), text);
  EXPECT_EQ(message(unallow_word(state_, bad, "class")), text);
  EXPECT_EQ(allow_dismissed_phrase(state_, bad, "frick"), text);
  EXPECT_EQ(state_.snapshot_overlay(), before);
  EXPECT_EQ(hit_phrases("frick"), (std::vector<std::string>{"frick"}));
}

}  // namespace
}  // namespace vx::words
