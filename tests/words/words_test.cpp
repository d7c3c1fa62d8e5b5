/*
 * Tests the word-list module end to end: the built-in entries and allow list, tier names and their
 * JSON forms, the overlay reader and writer, how build_word_set merges built-ins with an overlay,
 * and loading and saving the overlay file through WordListState. Small helpers read and write
 * files and look entries up by phrase. A fixture gives every file test its own temporary folder,
 * cleared before and after the test. The last test runs reader threads against repeated saves and
 * censor changes to check that every read sees a consistent set and style.
 */
#include "words/words.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/datafile.h"

namespace vx::words {
namespace {
namespace fs = std::filesystem;
using testing::ElementsAre;

std::string read_file(const fs::path& p) {
  // An absent or unreadable file becomes the text "<missing>", so a comparison reports a plain
  // mismatch instead of the helper failing.
  return datafile::read_all(p).value_or("<missing>");
}

void write_file(const fs::path& p, const std::string& text) {
  // Parent folders are created first so tests can write into a fresh dir_ subtree; binary mode
  // keeps the text byte for byte, and the temporary stream flushes and closes at the end of the
  // statement.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns the first entry whose phrase matches exactly, or nullptr; the pointer is only valid
// while the vector lives unchanged.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view phrase) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& e) { return e.phrase == phrase; });
  return it == entries.end() ? nullptr : &*it;
}

// Used with sort and adjacent_find to prove that no phrase appears twice.
std::vector<std::string> phrases(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.phrase);
  return out;
}

TEST(BuiltinWords, TiersCountsAndDerivedInfix) {
  const auto words = builtin_words();
  // 82 built-ins: 26 Mild and 44 Strong leave 12 for the other tiers, and 26 + 44 = 70 is the
  // default set size checked later.
  ASSERT_EQ(words.size(), 82u);
  EXPECT_EQ(std::count_if(words.begin(), words.end(),
                          [](const Entry& e) { return e.tier == Tier::Mild; }),
            26);
  EXPECT_EQ(std::count_if(words.begin(), words.end(),
                          [](const Entry& e) { return e.tier == Tier::Strong; }),
            44);
  EXPECT_EQ(words.front(), (Entry{"damn", Tier::Mild, false}));
  // Pins three positions in built-in order: the first entry, index 26 and the last.
  EXPECT_EQ(words[26], (Entry{"shit", Tier::Strong, true}));
  EXPECT_EQ(words.back(), (Entry{"lord almighty", Tier::Blasphemy, false}));

  // Pins the tier and infix flag of chosen phrases, e.g. "ass" is whole-word-only while "asshole"
  // is infix, and the spaced "god damn" is not infix while "goddamn" is.
  const std::vector<Entry> expected = {
      {"goddamn", Tier::Blasphemy, true}, {"god damn", Tier::Blasphemy, false},
      {"ass", Tier::Mild, false},         {"asshole", Tier::Strong, true},
      {"jackass", Tier::Strong, true},    {"badass", Tier::Strong, true},
      {"bitch", Tier::Strong, false},     {"bitching", Tier::Strong, true},
      {"wank", Tier::Strong, false},      {"wanker", Tier::Strong, true},
      {"wanky", Tier::Mild, true},        {"minge", Tier::Strong, false},
      {"sod off", Tier::Mild, false},     {"son of a bitch", Tier::Strong, false},
      {"hell", Tier::Mild, false},        {"fuck", Tier::Strong, true},
  };
  for (const auto& e : expected) {
    const Entry* got = find_entry(words, e.phrase);
    ASSERT_NE(got, nullptr) << e.phrase;
    EXPECT_EQ(*got, e) << e.phrase;
  }
  // Exactly fourteen one-word entries are whole-word-only.
  EXPECT_EQ(std::count_if(
                words.begin(), words.end(),
                [](const Entry& e) { return !e.infix && e.phrase.find(' ') == std::string::npos; }),
            14);

  auto names = phrases(words);
  std::sort(names.begin(), names.end());
  // After sorting, adjacent_find returning end means every phrase is distinct.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(BuiltinWords, AllowList) {
  const auto allowed = builtin_allowed();
  // 83 sorted allowed phrases, exactly one of them with a space, which is "shih tzu".
  ASSERT_EQ(allowed.size(), 83u);
  EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end()));
  EXPECT_EQ(allowed.front(), "accumulate");
  EXPECT_EQ(allowed.back(), "vexmoor");
  EXPECT_EQ(std::count_if(allowed.begin(), allowed.end(),
                          [](std::string_view s) { return s.find(' ') != s.npos; }),
            1);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "shih tzu"), allowed.end());
}

TEST(Tiers, NamesLabelsAndBlurbs) {
  // Each row holds a tier, its JSON name, its display label and whether it is on by default;
  // Slur's label is the plural "Slurs" while its name stays "slur".
  const std::vector<std::tuple<Tier, std::string_view, std::string_view, bool>> cases = {
      {Tier::Mild, "mild", "Mild", true},
      {Tier::Strong, "strong", "Strong", true},
      {Tier::Blasphemy, "blasphemy", "Blasphemy", false},
      {Tier::Slur, "slur", "Slurs", false},
  };
  for (const auto& [tier, name, label, on] : cases) {
    EXPECT_EQ(tier_name(tier), name);
    EXPECT_EQ(tier_label(tier), label);
    EXPECT_EQ(tier_default_enabled(tier), on);
    EXPECT_EQ(tier_from_name(name), tier);
    // read_tier also accepts an object with one key, the tier name, mapped to null.
    EXPECT_EQ(read_tier("{\"" + std::string(name) + "\":null}"), tier);
  }
  EXPECT_EQ(tier_blurb(Tier::Mild), "Damn, hell, crap. The ones you barely notice.");
  EXPECT_EQ(tier_blurb(Tier::Blasphemy),
            "Off by default \xE2\x80\x94 \"god\" turns up in ordinary sentences all day.");
  EXPECT_EQ(tier_blurb(Tier::Slur), "Empty until you add to it. Counted on its own.");

  // Rejected: a label or plural used as a name, an object whose value is not null, a number, an
  // object with two keys, and null.
  for (std::string_view bad : {"\"slurs\"", "\"Slurs\"", "\"Mild\"", "{\"mild\":true}", "0",
                               "{\"mild\":null,\"slur\":null}", "null"}) {
    EXPECT_THROW(read_tier(bad), json::ReadError) << bad;
  }
  json::Value o = json::Value::object();
  // write_tier_field adds a "tier" member holding the tier's name as a string.
  write_tier_field(o, Tier::Blasphemy);
  EXPECT_EQ(json::to_compact(o), R"({"tier":"blasphemy"})");
}

TEST(EntryJson, AcceptsBothFormsAndRejectsGaps) {
  const Entry want{"sod it", Tier::Mild, false};
  // Accepted: the object form in any key order, with unknown keys such as "note" ignored and the
  // tier in its object form, and the positional array of phrase, tier and infix.
  for (std::string_view text :
       {R"({"phrase":"sod it","tier":"mild","infix":false})",
        R"({"infix":false,"note":1,"tier":{"mild":null},"phrase":"sod it"})",
        R"(["sod it","mild",false])"}) {
    EXPECT_EQ(entry_from_value(json::parse_strict(text)), want) << text;
  }
  // Rejected: a missing field, an array of the wrong length, a null phrase, an unknown tier name,
  // a non-boolean infix and a bare string.
  for (std::string_view text :
       {R"({"phrase":"x","tier":"mild"})", R"({"phrase":"x","infix":true})",
        R"({"tier":"mild","infix":true})", R"(["x","mild"])", R"(["x","mild",true,1])",
        R"({"phrase":null,"tier":"mild","infix":true})",
        R"({"phrase":"x","tier":"slurs","infix":true})",
        R"({"phrase":"x","tier":"mild","infix":"yes"})", R"("x")"}) {
    EXPECT_THROW(entry_from_value(json::parse_strict(text)), json::ReadError) << text;
  }
  // The writer emits the object form with keys in the fixed order phrase, tier, infix.
  EXPECT_EQ(json::to_compact(entry_to_value(want)),
            R"({"phrase":"sod it","tier":"mild","infix":false})");
}

TEST(OverlayJson, ReaderAcceptsTheseForms) {
  // full fills all four overlay fields; tiers keeps its pairs in order, so the order matters when
  // comparing.
  Overlay full;
  full.added = {{"frick", Tier::Mild, true}, {"gah", Tier::Slur, false}};
  full.removed = {"bloody", "damn"};
  full.allowed = {"passing", "shih tzu"};
  full.tiers = {{Tier::Blasphemy, true}, {Tier::Mild, false}};

  Overlay only_removed;
  only_removed.removed = {"a", "b"};

  // Empty object and empty array both read as an empty overlay, unknown keys are ignored, and
  // duplicates in removed and allowed collapse into one. The array form is positional: in [[],
  // ["a","b","a"]] the second element is removed. The last case checks that written text reads
  // back as the same overlay.
  const std::vector<std::pair<std::string, Overlay>> cases = {
      {"{}", Overlay{}},
      {"[]", Overlay{}},
      {R"({"unknown": 1, "added": []})", Overlay{}},
      {R"({"removed": ["b", "a", "b"]})", only_removed},
      {R"([[], ["a", "b", "a"]])", only_removed},
      {R"({"tiers": [["blasphemy", true], ["mild", false]],
           "allowed": ["shih tzu", "passing", "passing"],
           "removed": ["damn", "bloody"],
           "added": [{"phrase": "frick", "tier": "mild", "infix": true},
                     ["gah", "slur", false]]})",
       full},
      {overlay_file_text(full), full},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_overlay_text(text), want) << text;
  }
}

TEST(OverlayJson, ReaderRejectsTheseTexts) {
  // Rejected: duplicate keys, an incomplete added entry, removed that is not an array or holds a
  // number, null allowed, tier pairs with one or three items or in object form, an unknown tier
  // name, a five-element array, trailing text after the value, empty text and a bare number.
  for (std::string_view text : {
           R"({"added": [], "added": []})",
           R"({"added": [{"phrase": "x", "tier": "mild"}]})",
           R"({"removed": "damn"})",
           R"({"removed": [1]})",
           R"({"allowed": null})",
           R"({"tiers": [["mild"]]})",
           R"({"tiers": [["mild", true, false]]})",
           R"({"tiers": [{"mild": true}]})",
           R"({"tiers": [["slurs", true]]})",
           R"([[], [], [], [], []])",
           R"({} [])",
           "",
           "42",
       }) {
    EXPECT_THROW(read_overlay_text(text), json::ReadError) << text;
  }
}

TEST(OverlayJson, FileText) {
  // Even an empty overlay writes all four keys as empty arrays, indented by two spaces, with no
  // trailing newline.
  EXPECT_EQ(overlay_file_text(Overlay{}),
            "{\n  \"added\": [],\n  \"removed\": [],\n  \"allowed\": [],\n  \"tiers\": []\n}");
  Overlay o;
  o.added = {{"frick", Tier::Mild, true}};
  o.removed = {"damn", "bloody"};
  o.allowed = {"shih tzu"};
  o.tiers = {{Tier::Slur, true}};
  // removed comes out as "bloody" then "damn" although inserted the other way, since the set is
  // ordered; each tier pair is written as a two-element array.
  EXPECT_EQ(overlay_file_text(o),
            "{\n"
            "  \"added\": [\n"
            "    {\n"
            "      \"phrase\": \"frick\",\n"
            "      \"tier\": \"mild\",\n"
            "      \"infix\": true\n"
            "    }\n"
            "  ],\n"
            "  \"removed\": [\n"
            "    \"bloody\",\n"
            "    \"damn\"\n"
            "  ],\n"
            "  \"allowed\": [\n"
            "    \"shih tzu\"\n"
            "  ],\n"
            "  \"tiers\": [\n"
            "    [\n"
            "      \"slur\",\n"
            "      true\n"
            "    ]\n"
            "  ]\n"
            "}");
}

TEST(WordSet, DefaultAndBlasphemySets) {
  const WordSet set = build_word_set(Overlay{});
  // 70 = 26 Mild + 44 Strong, since Blasphemy and Slur are off by default; with no user additions
  // the allow set holds just the 83 built-ins.
  ASSERT_EQ(set.entries.size(), 70u);
  EXPECT_EQ(set.entries.front().phrase, "son of a bitch");
  EXPECT_EQ(set.allowed.size(), 83u);
  // Longest first, then by bytes.
  EXPECT_TRUE(
      std::is_sorted(set.entries.begin(), set.entries.end(), [](const Entry& a, const Entry& b) {
        if (a.phrase.size() != b.phrase.size()) return a.phrase.size() > b.phrase.size();
        return a.phrase < b.phrase;
      }));
  // Collecting the 17 four-byte phrases shows the byte-order tie break among equal lengths.
  std::vector<std::string> four;
  for (const auto& e : set.entries) {
    if (e.phrase.size() == 4) four.push_back(e.phrase);
  }
  EXPECT_THAT(four,
              ElementsAre("arse", "berk", "cock", "crap", "cunt", "damn", "dick", "fuck", "hell",
                          "knob", "piss", "prat", "shit", "slut", "twat", "twit", "wank"));

  Overlay blasphemy;
  blasphemy.tiers = {{Tier::Blasphemy, true}};
  const WordSet with = build_word_set(blasphemy);
  // Turning Blasphemy on gives 82, so all 12 remaining built-ins are Blasphemy and none is Slur,
  // matching the Slur blurb.
  EXPECT_EQ(with.entries.size(), 82u);
  EXPECT_EQ(with.entries.front().phrase, "jesus fucking christ");
  // The set keeps the overlay it was built from; the reader threads below rely on this to know
  // what size to expect.
  EXPECT_EQ(with.overlay, blasphemy);
}

// How the overlay shapes the entries in force.
struct SetCase {
  std::string name;
  Overlay overlay;
  std::vector<std::string> present;  // phrase and, after a colon, the tier in force
  // Phrases that must not be in force after the build.
  std::vector<std::string> absent;
  // Expected number of entries in force.
  std::size_t size;
};

TEST(WordSet, OverlayRules) {
  // Builds an overlay from added, removed and tier pairs, leaving allowed empty.
  auto ov = [](std::vector<Entry> added, StringSet removed,
               std::vector<std::pair<Tier, bool>> tiers) {
    Overlay o;
    o.added = std::move(added);
    o.removed = std::move(removed);
    o.tiers = std::move(tiers);
    return o;
  };
  // Sizes traced: Strong off leaves 26 Mild plus the added "fuck" as Slur = 27; adding "gah" with
  // Slur on gives 71; adding "frick" and removing "bloody" gives 70 + 1 - 1 = 70, while removing
  // the unknown "nonsense" or the added "frick" changes nothing; Mild off leaves 44.
  const std::vector<SetCase> cases = {
      {"built-in wins over an added duplicate",
       ov({{"fuck", Tier::Slur, false}}, {}, {{Tier::Slur, true}}),
       {"fuck:strong"},
       {},
       70},
      {"added duplicate in force when its built-in tier is off",
       ov({{"fuck", Tier::Slur, false}}, {}, {{Tier::Strong, false}, {Tier::Slur, true}}),
       {"fuck:slur"},
       {"shit"},
       27},
      {"added entry of a tier that is off is left out",
       ov({{"gah", Tier::Slur, false}}, {}, {}),
       {},
       {"gah"},
       70},
      {"and comes in when the tier is on",
       ov({{"gah", Tier::Slur, false}}, {}, {{Tier::Slur, true}}),
       {"gah:slur"},
       {},
       71},
      {"removed applies to built-ins only",
       ov({{"frick", Tier::Mild, true}}, {"frick", "nonsense", "bloody"}, {}),
       {"frick:mild"},
       {"bloody"},
       70},
      {"the first pair for a tier decides",
       ov({}, {}, {{Tier::Blasphemy, true}, {Tier::Blasphemy, false}}),
       {"oh my god:blasphemy"},
       {},
       82},
      {"mild off", ov({}, {}, {{Tier::Mild, false}}), {"shit:strong"}, {"damn", "sod off"}, 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WordSet set = build_word_set(c.overlay);
    EXPECT_EQ(set.entries.size(), c.size);
    for (const auto& p : c.present) {
      // Splits "phrase:tier"; entries in absent carry no colon and are looked up whole.
      const auto colon = p.find(':');
      const Entry* e = find_entry(set.entries, p.substr(0, colon));
      ASSERT_NE(e, nullptr) << p;
      EXPECT_EQ(tier_name(e->tier), p.substr(colon + 1));
    }
    for (const auto& p : c.absent) EXPECT_EQ(find_entry(set.entries, p), nullptr) << p;
    // The duplicate check also covers phrases merged in from the overlay.
    auto names = phrases(set.entries);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  }
}

TEST(WordSet, AllowSetJoinsBuiltinAndUser) {
  Overlay o;
  o.allowed = {"zzz", "class", "bitch please"};
  const WordSet set = build_word_set(o);
  // 83 + 2 = 85: "bitch please" has a space and "shih tzu" is the only built-in with one, "zzz"
  // sorts after the last built-in "vexmoor", so "class" must already be built in.
  EXPECT_EQ(set.allowed.size(), 85u);
  EXPECT_TRUE(set.allowed.contains("bitch please"));
  // Lookup by string_view works on the allow set without building a std::string.
  EXPECT_TRUE(set.allowed.contains(std::string_view("scunthorpe")));
  EXPECT_EQ(*set.allowed.rbegin(), "zzz");
}

class WordListFileTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The folder name joins the test name and process id so concurrent runs do not share files; it
    // is cleared first in case an earlier run left it behind.
    dir_ = fs::path(testing::TempDir()) /
           ("words-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WordListFileTest, LoadMissingGoodAndDamaged) {
  // A missing file reads as an empty overlay and leaves no damaged copy.
  EXPECT_EQ(load_overlay_file(dir_), Overlay{});
  EXPECT_FALSE(fs::exists(dir_ / "wordlist.json.damaged"));

  write_file(dir_ / "wordlist.json", R"({"removed": ["damn"]})");
  EXPECT_EQ(load_overlay_file(dir_).removed, StringSet{"damn"});
  EXPECT_FALSE(fs::exists(dir_ / "wordlist.json.damaged"));

  // One malformed entry makes the whole file read as empty, and it is kept aside.
  const std::string damaged =
      R"({"removed": ["damn"], "added": [{"phrase": "gah", "tier": "mild"}]})";
  write_file(dir_ / "wordlist.json", damaged);
  // An existing .damaged copy is never overwritten: the new copy goes to .damaged.2, the next to
  // .damaged.3, and the original file stays in place.
  write_file(dir_ / "wordlist.json.damaged", "older");
  EXPECT_EQ(load_overlay_file(dir_), Overlay{});
  EXPECT_EQ(read_file(dir_ / "wordlist.json"), damaged);
  EXPECT_EQ(read_file(dir_ / "wordlist.json.damaged"), "older");
  EXPECT_EQ(read_file(dir_ / "wordlist.json.damaged.2"), damaged);

  // A torn write (cut mid-file) is just as damaged.
  write_file(dir_ / "wordlist.json", damaged.substr(0, 20));
  EXPECT_EQ(load_overlay_file(dir_), Overlay{});
  EXPECT_EQ(read_file(dir_ / "wordlist.json.damaged.3"), damaged.substr(0, 20));
}

TEST_F(WordListFileTest, SaveWritesThenSwaps) {
  // The state holds a built word set and a censor style; a save must replace the set but keep the
  // style.
  WordListState state(build_word_set(Overlay{}), settings::CensorStyle::Vowels);
  Overlay o = state.snapshot_overlay();
  o.tiers.emplace_back(Tier::Blasphemy, true);
  o.removed.insert("damn");
  ASSERT_EQ(save_word_list_file(state, dir_ / "data", o), std::nullopt);
  EXPECT_EQ(read_file(dir_ / "data" / "wordlist.json"), overlay_file_text(o));
  // No .tmp file is left behind after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "wordlist.json.tmp"));
  EXPECT_EQ(state.snapshot_overlay(), o);
  EXPECT_EQ(state.censor(), settings::CensorStyle::Vowels);
  state.read([](const WordSet& set, settings::CensorStyle) {
    // 81 = 82 with Blasphemy on, minus the removed "damn".
    EXPECT_EQ(set.entries.size(), 81u);
    EXPECT_EQ(find_entry(set.entries, "damn"), nullptr);
  });
  EXPECT_EQ(load_overlay_file(dir_ / "data"), o);
}

TEST_F(WordListFileTest, FailedSaveKeepsFileAndWordSet) {
  write_file(dir_ / "wordlist.json", R"({"removed": ["damn"]})");
  // Here the state is built without a censor style.
  WordListState state(build_word_set(load_overlay_file(dir_)));
  Overlay o = state.snapshot_overlay();
  o.removed.clear();

  // The temporary file cannot be written: the old file stays whole.
  fs::create_directories(dir_ / "wordlist.json.tmp");
  auto err = save_word_list_file(state, dir_, o);
  EXPECT_EQ(err, std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_EQ(read_file(dir_ / "wordlist.json"), R"({"removed": ["damn"]})");
  EXPECT_EQ(state.snapshot_overlay().removed, StringSet{"damn"});

  // The folder cannot be created: the operating system's text.
  write_file(dir_ / "plain", "x");
  // A regular file where the folder should be makes creating it fail with ENOTDIR.
  err = save_word_list_file(state, dir_ / "plain", o);
  EXPECT_EQ(err, std::error_code(ENOTDIR, std::generic_category()).message());
  state.read([](const WordSet& set, settings::CensorStyle) {
    EXPECT_EQ(find_entry(set.entries, "damn"), nullptr);
    // Still the loaded set: 70 minus the removed "damn" = 69.
    EXPECT_EQ(set.entries.size(), 69u);
  });
}

// Readers never see a half-swapped set while saves replace it.
TEST_F(WordListFileTest, ReadersSeeWholeSetsDuringSaves) {
  // Three readers check that a set's size always matches the Blasphemy flag in that same set's
  // overlay, 82 or 70, and that the style is one of the two the writer sets.
  WordListState state(build_word_set(Overlay{}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        state.read([&](const WordSet& set, settings::CensorStyle style) {
          const bool on = tier_enabled(set.overlay, Tier::Blasphemy);
          const std::size_t want = on ? 82u : 70u;
          const bool vowels_ok =
              style == settings::CensorStyle::Initial || style == settings::CensorStyle::Vowels;
          if (set.entries.size() != want || !vowels_ok) ++bad;
        });
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    Overlay o = state.snapshot_overlay();
    // The tier list is replaced each round, so even rounds turn Blasphemy on and odd rounds turn
    // it off.
    o.tiers = {{Tier::Blasphemy, i % 2 == 0}};
    ASSERT_EQ(save_word_list_file(state, dir_, o), std::nullopt);
    state.set_censor(i % 2 == 0 ? settings::CensorStyle::Vowels : settings::CensorStyle::Initial);
  }
  // Readers stop only after all 40 saves; joining them before reading bad makes the final count
  // complete.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vx::words
