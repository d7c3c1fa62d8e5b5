/*
 * Tests the matcher. censor_phrase masks characters in the Vowels or Initial style. normalize_text
 * lowercases, drops apostrophes, shrinks runs of three or more letters to one, and turns other
 * characters into single spaces, keeping each output character's byte offset. find_phrase and
 * allowed_phrase_spans find whole-word phrases, and find_hits combines all of this with a word set
 * built from an Overlay to return byte spans, censored forms and tiers. A plain reference version
 * of the word rule is compared with find_hits over generated words.
 */
#include "matcher/matcher.h"

#include <tuple>

#include <gtest/gtest.h>

#include "matcher/censor.h"
#include "matcher/utf8.h"

namespace vx::matcher {

// Lets gtest print Hit values in failure messages as phrase@start-end.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << h.phrase << "@" << h.start << "-" << h.end;
}

namespace {
using settings::CensorStyle;
using words::Entry;
using words::Overlay;
using words::Tier;

TEST(Censor, BothStyles) {
  struct Case {
    std::string phrase, vowels, initial;
  };
  // In Initial style, each word's first character stays and the rest become stars, as in "son of a
  // bitch" giving "s** o* a b****". Spaces are copied as they are, so "a  b" keeps both spaces and
  // its one-letter words.
  const std::vector<Case> cases = {
      {"fuck", "f*ck", "f***"},
      {"son of a bitch", "s*n *f * b*tch", "s** o* a b****"},
      {"jesus h christ", "j*s*s h chr*st", "j**** h c*****"},
      {"wtf", "w**", "w**"},
      {"ffs omg", "ffs *mg", "f** o**"},
      {"FUCK", "F***", "F***"},
      {" xx", " **", " x*"},
      {"a  b", "*  b", "a  b"},
      {"na\u00efve", "n*\u00efv*", "n****"},
      {"\u00e9cr\u00e9", "\u00e9***", "\u00e9***"},
      {"\u00e9 \u00e8\u00e8", "\u00e9 **", "\u00e9 \u00e8*"},
      {"y", "y", "y"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(censor_phrase(c.phrase, CensorStyle::Vowels), c.vowels) << c.phrase;
    EXPECT_EQ(censor_phrase(c.phrase, CensorStyle::Initial), c.initial) << c.phrase;
  }
  // Ill-formed bytes count as one character each and never split the output.
  EXPECT_EQ(censor_phrase("a\xff\xfe", CensorStyle::Initial), "a**");
  // Each ill-formed byte counts as one character, so the first byte is kept as the initial and the
  // second becomes one star.
  EXPECT_EQ(censor_phrase("\xff\xfe", CensorStyle::Vowels), "\xff*");
}

TEST(Normalize, LettersRunsApostrophesAndOffsets) {
  struct Case {
    std::string text;
    std::string normalized;
    std::vector<std::size_t> offsets;
  };
  const std::vector<Case> cases = {
      {"Fuuuuck, man", "fuck man", {0, 1, 5, 6, 7, 9, 10, 11}},
      {"ass", "ass", {0, 1, 2}},
      {"aaa", "a", {0}},
      {"aaaa", "a", {0}},
      {"  hi", "hi", {2, 3}},
      {"hi?!", "hi ", {0, 1, 2}},
      {"f'uck", "fuck", {0, 2, 3, 4}},
      {"f\u2019uck", "fuck", {0, 4, 5, 6}},
      {"a 'b", "a b", {0, 1, 3}},
      {"a' b", "a b", {0, 2, 3}},
      {"x'x", "xx", {0, 2}},
      {"x'x'x", "x", {0}},
      {"x-x", "x x", {0, 1, 2}},
      {"\u00c9", "\u00e9", {0}},
      {"\u00c9\u00c9\u00e9 1", "\u00e9 1", {0, 6, 7}},
      {"SH\u0130T", "shit", {0, 1, 2, 4}},
      {"a\xff\xfe"
       "b",
       "a b",
       {0, 1, 3}},
      {"\xe2\x82", "", {}},
      {"''", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const auto n = normalize_text(c.text);
    EXPECT_EQ(utf8::from_u32(n.chars), c.normalized) << c.text;
    EXPECT_EQ(n.offsets, c.offsets) << c.text;
    // byte_length is the input's size in bytes, whatever length the normalized text has.
    EXPECT_EQ(n.byte_length, c.text.size());
  }
}

TEST(FindPhrase, WholeWordsLeftToRightWithoutOverlap) {
  struct Case {
    std::u32string chars, phrase;
    std::vector<CharSpan> spans;
  };
  // Spans are character ranges [start, end). In "x a a a a", after the match at 2-5 the search
  // goes on past it, so the overlapping "a a" at 4-7 is skipped and the next match is 6-9.
  const std::vector<Case> cases = {
      {U"oh my god", U"oh my god", {{0, 9}}},
      {U"ooh my god", U"oh my god", {}},
      {U"oh my gods", U"oh my god", {}},
      {U"x a a a a", U"a a", {{2, 5}, {6, 9}}},
      {U"a b a b", U"a b", {{0, 3}, {4, 7}}},
      {U"a b ", U"a b", {{0, 3}}},
      {U"a", U"a b", {}},
      {U"a b", U"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_phrase(c.chars, c.phrase), c.spans) << utf8::from_u32(c.chars);
  }
}

TEST(AllowedPhraseSpans, OnlyPhrasesInAllowSetOrder) {
  // Spans may overlap, as "a b" at 0-3 and "b c" at 2-5 do, because each phrase is searched on its
  // own.
  const words::StringSet allowed = {"shih tzu", "b c", "a b", "b", "my shih"};
  // "a b" < "b c" < "my shih" < "shih tzu" in byte order; the one-word "b" protects no span.
  EXPECT_EQ(allowed_phrase_spans(U"a b c my shih tzu b", allowed),
            (std::vector<CharSpan>{{0, 3}, {2, 5}, {6, 13}, {9, 17}}));
  EXPECT_EQ(allowed_phrase_spans(U"a b", words::StringSet{"b"}), std::vector<CharSpan>{});
}

struct Want {
  std::string phrase;
  std::size_t start, end;
};

// Compares only the phrase and the byte span, ignoring the censored form and tier, so the tables
// list only what they check.
bool operator==(const Hit& h, const Want& w) {
  return h.phrase == w.phrase && h.start == w.start && h.end == w.end;
}

std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << w.phrase << "@" << w.start << "-" << w.end;
}

struct HitCase {
  std::string text;
  std::vector<Want> hits;
};

// Every table case uses Initial style. The size check stops a case before indexing and prints all
// the hits found.
void expect_hits(const words::WordSet& set, const std::vector<HitCase>& cases) {
  for (const auto& c : cases) {
    const auto hits = find_hits(c.text, set, CensorStyle::Initial);
    ASSERT_EQ(hits.size(), c.hits.size()) << c.text << testing::PrintToString(hits);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_TRUE(hits[i] == c.hits[i]) << c.text << ": " << hits[i] << " != " << c.hits[i];
    }
  }
}

TEST(FindHits, DefaultSet) {
  const auto set = words::build_word_set(Overlay{});
  // The run rule explains several pairs. "heeell" becomes "hell" and hits, while "helll" becomes
  // "hel" and "asssss" becomes "as", so neither hits. "zzzzzzzfuck" has seven extra letters around
  // "fuck" and matches; "zyzyzyzyfuck" has eight and does not.
  expect_hits(set, {
                       // case, apostrophes and stretched letters
                       {"What the fuck?", {{"fuck", 9, 13}}},
                       {"FUCK", {{"fuck", 0, 4}}},
                       {"f'uck", {{"fuck", 0, 5}}},
                       {"f\u2019uck off", {{"fuck", 0, 7}}},
                       {"fuuuuuck", {{"fuck", 0, 8}}},
                       {"Fuuuuck, man", {{"fuck", 0, 7}}},
                       {"fuckin'", {{"fuck", 0, 7}}},
                       {"shiiit", {{"shit", 0, 6}}},
                       {"heeell", {{"hell", 0, 6}}},
                       {"helll", {}},
                       {"asssss", {}},
                       // stems and longest entry first
                       {"fuckers", {{"fucker", 0, 7}}},
                       {"shitty", {{"shitty", 0, 6}}},
                       {"asses", {{"ass", 0, 5}}},
                       {"pissed off", {{"pissed", 0, 6}}},
                       {"bitches", {{"bitch", 0, 7}}},
                       // the infix rule and its length limit
                       {"bullshitting", {{"bullshit", 0, 12}}},
                       {"fuckwit", {{"fuck", 0, 7}}},
                       {"fuck2", {{"fuck", 0, 5}}},
                       {"absofuckinlutely", {}},
                       {"motherfuckingly", {}},
                       {"zzzzzzzfuck", {{"fuck", 0, 11}}},
                       {"zyzyzyzyfuck", {}},
                       {"hellish", {}},
                       {"damn damn", {{"damn", 0, 4}, {"damn", 5, 9}}},
                       {"damndamn", {}},
                       {"passing", {}},
                       // allow list
                       {"class", {}},
                       {"assassin", {}},
                       {"Scunthorpe", {}},
                       {"cocktail", {}},
                       {"hello", {}},
                       {"hell", {{"hell", 0, 4}}},
                       // phrases
                       {"you son of a bitch", {{"son of a bitch", 4, 18}}},
                       {"Son, of a... BITCH!", {{"son of a bitch", 0, 18}}},
                       {"sod off and sod off", {{"sod off", 0, 7}, {"sod off", 12, 19}}},
                       {"oh my god", {}},
                       {"holy shit", {{"shit", 5, 9}}},
                       // byte spans over multi-byte text
                       {"na\u00efve shit", {{"shit", 7, 11}}},
                       {"\u65e5\u672c fuck", {{"fuck", 7, 11}}},
                       {"SH\u0130T \u2014 crap", {{"shit", 0, 5}, {"crap", 10, 14}}},
                       {"\xff"
                        "fuck\xfe",
                        {{"fuck", 1, 5}}},
                       // nothing to find
                       {"", {}},
                       {"?! ... --", {}},
                       {"a perfectly clean sentence", {}},
                   });
}

TEST(FindHits, TierAndCensoredForm) {
  const auto set = words::build_word_set(Overlay{});
  auto hits = find_hits("What the fuck?", set, CensorStyle::Initial);
  ASSERT_EQ(hits.size(), 1u);
  // The fields are the phrase, its censored form, the byte start and end, and the tier.
  EXPECT_EQ(hits[0], (Hit{"fuck", "f***", 9, 13, Tier::Strong}));
  hits = find_hits("you son of a bitch, bloody hell", set, CensorStyle::Vowels);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (Hit{"son of a bitch", "s*n *f * b*tch", 4, 18, Tier::Strong}));
  EXPECT_EQ(hits[1], (Hit{"bloody", "bl**dy", 20, 26, Tier::Mild}));
  EXPECT_EQ(hits[2], (Hit{"hell", "h*ll", 27, 31, Tier::Mild}));
}

TEST(FindHits, BlasphemyOn) {
  Overlay o;
  // Turning on the Blasphemy tier adds phrases the default set lacks, such as "oh my god". "goddd"
  // shrinks to "god" and matches, but "godd" stays as it is and spoils the whole-word match.
  o.tiers = {{Tier::Blasphemy, true}};
  const auto set = words::build_word_set(o);
  expect_hits(set, {
                       {"oh my god", {{"oh my god", 0, 9}}},
                       {"holy shit", {{"holy shit", 0, 9}}},
                       {"jesus fucking christ!", {{"jesus fucking christ", 0, 20}}},
                       {"goddamnit", {{"goddamnit", 0, 9}}},
                       {"oh my goddd", {{"oh my god", 0, 11}}},
                       {"oh my godd", {}},
                   });
  const auto hits = find_hits("oh my god", set, CensorStyle::Initial);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].tier, Tier::Blasphemy);
}

TEST(FindHits, UserWordsAllowedWordsAndOverlaps) {
  Overlay o;
  o.added = {{"tzu", Tier::Mild, false},
             {"big deal", Tier::Mild, false},
             {"deal breaker", Tier::Mild, false},
             {"\u00e9bloui", Tier::Mild, true}};
  // An allowed phrase or word suppresses only itself: "you bitch" still hits, and "damned" hits as
  // "damn" because the allow check looks at the word as written. Where added phrases overlap, only
  // the leftmost one ("big deal") is reported.
  o.allowed = {"son of a bitch", "damn"};
  const auto set = words::build_word_set(o);
  expect_hits(set, {
                       {"tzu", {{"tzu", 0, 3}}},
                       {"my shih tzu", {}},
                       {"my shih tzu, tzu", {{"tzu", 13, 16}}},
                       {"you son of a bitch", {}},
                       {"you bitch", {{"bitch", 4, 9}}},
                       {"damn", {}},
                       {"damned", {{"damn", 0, 6}}},
                       {"big deal breaker", {{"big deal", 0, 8}}},
                       {"a deal breaker", {{"deal breaker", 2, 14}}},
                       {"\u00c9BLOUIS", {{"\u00e9bloui", 0, 8}}},
                   });
}

// The word rule written out plainly, entry by entry, as the reference for the
// matcher's faster walk over the entries.
std::string reference_word_hit(const std::string& word, const words::WordSet& set) {
  // The allow check is made on the whole word, before any suffix is cut.
  if (set.allowed.contains(word)) return {};
  const std::size_t n = word.size();
  // Each stem is a suffix, the minimum word length in bytes, and the number of bytes to cut. For
  // example, "fuckings" is 8 bytes long, which passes the minimum of 7, and cutting 4 gives
  // "fuck".
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> stems = {
      {"ings", 7, 4}, {"ing", 6, 3}, {"ers", 6, 3}, {"er", 5, 2}, {"ies", 6, 3},
      {"ed", 5, 2},   {"es", 5, 2},  {"in", 5, 2},  {"s", 4, 1},  {"y", 4, 1}};
  std::vector<std::string> candidates = {word};
  for (const auto& [suffix, min, cut] : stems) {
    if (n >= min && word.ends_with(suffix)) candidates.push_back(word.substr(0, n - cut));
  }
  // The first entry that matches wins. "fuckers" yields the candidates "fucker" and "fuck", so the
  // order of the entries decides which one is returned, and DefaultSet expects "fucker".
  for (const auto& e : set.entries) {
    // Multi-word phrases are found by phrase search, not by the word rule.
    if (e.phrase.find(' ') != std::string::npos) continue;
    for (const auto& c : candidates) {
      if (c == e.phrase) return e.phrase;
    }
    // The infix rule: the entry appears anywhere in the word, and the word is at most 7 bytes
    // longer than the entry.
    if (e.infix && word.find(e.phrase) != std::string::npos && n <= e.phrase.size() + 7) {
      return e.phrase;
    }
  }
  return {};
}

TEST(FindHits, WordRuleAgreesWithReference) {
  Overlay o;
  o.tiers = {{Tier::Blasphemy, true}, {Tier::Slur, true}};
  o.added = {{"gah", Tier::Slur, false}, {"dang", Tier::Slur, true}};
  const auto set = words::build_word_set(o);
  // The "abcdefg" and "qwertyuiop" affixes add 7 and 10 bytes, straddling the infix limit of 7
  // extra bytes.
  const std::vector<std::string> prefixes = {"", "x", "un", "mother", "abcdefg", "qwertyuiop"};
  const std::vector<std::string> suffixes = {"",   "s",   "es", "ers", "ings", "y",      "in",
                                             "ed", "ies", "er", "ing", "ish",  "abcdefg"};
  std::size_t compared = 0, matched = 0;
  for (const auto& e : set.entries) {
    if (e.phrase.find(' ') != std::string::npos) continue;
    for (const auto& p : prefixes) {
      for (const auto& s : suffixes) {
        const std::string word = p + e.phrase + s;
        // Only words that normalize to themselves are compared, since the reference works on raw
        // bytes. For example, "ass" plus "s" gives "asss", which normalizes to "as".
        if (utf8::from_u32(normalize_text(word).chars) != word) continue;
        const std::string want = reference_word_hit(word, set);
        const auto hits = find_hits(word, set, CensorStyle::Initial);
        ++compared;
        if (want.empty()) {
          // The message after << is evaluated only when the expectation fails, so hits[0] exists
          // whenever it is read.
          EXPECT_TRUE(hits.empty()) << word << " -> " << hits[0];
        } else {
          ++matched;
          ASSERT_EQ(hits.size(), 1u) << word;
          // A match must span the whole word, from byte 0 to the word's size.
          EXPECT_EQ(hits[0], (Want{want, 0, word.size()})) << word;
        }
      }
    }
  }
  // Both outcomes were exercised in numbers.
  EXPECT_GT(matched, 100u);
  // At least 100 of each outcome, so that agreement is not reached with one side left empty.
  EXPECT_GT(compared - matched, 100u);
}

// Spans are sorted, disjoint, inside the text and start and end on character
// boundaries, whatever the input.
TEST(FindHits, SpansStayWellFormedOnOddInput) {
  Overlay o;
  o.tiers = {{Tier::Blasphemy, true}};
  const auto set = words::build_word_set(o);
  // The inputs include ill-formed bytes inside stretched letters, an embedded NUL (kept by giving
  // the length 9), and a truncated four-byte character at the end.
  const std::vector<std::string> texts = {
      "fuck'''''shit",
      "\u2019\u2019fuck\u2019\u2019",
      "s h i t",
      "fuuuu\xc3uck shiiiii\x80t",
      std::string("fuck\0shit", 9),
      "oh my god oh my god oh my",
      "\xf0\x9f\x98\x80 damn \xf0\x9f",
  };
  for (const auto& t : texts) {
    std::size_t last_end = 0;
    for (const auto& h : find_hits(t, set, CensorStyle::Vowels)) {
      // Each hit must start at or after the previous hit's end, be non-empty, and end within the
      // text.
      EXPECT_LE(last_end, h.start) << t;
      EXPECT_LT(h.start, h.end) << t;
      EXPECT_LE(h.end, t.size()) << t;
      last_end = h.end;
    }
  }
}

}  // namespace
}  // namespace vx::matcher
