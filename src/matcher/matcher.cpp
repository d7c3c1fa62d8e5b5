/*
 * Finds listed words in free text and reports each one as a byte range of that text together with
 * its censored form. normalize_text turns the text into lower-case alphabetic and numeric
 * characters, with every run of anything else collapsed into one space, and records each
 * character's byte offset. find_hits searches that form for multi-word entries as whole-word runs,
 * and for single-word entries word by word through match_word's stems and infixes. It then drops
 * hits lying inside allowed multi-word phrases and keeps the earliest and longest hits that do not
 * overlap.
 */
#include "matcher/matcher.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>

#include "matcher/censor.h"
#include "matcher/utf8.h"

namespace vx::matcher {
namespace {

// Lies beyond every Unicode code point, so it never equals a real letter.
constexpr char32_t kNone = 0xFFFFFFFF;

bool is_apostrophe(char32_t c) {
  return c == U'\'' || c == U'\u2019';
}

// The first character of the full lower-case mapping.
char32_t lower_first(char32_t c) {
  // One code point fits in two UTF-16 units. The full lower-case mapping can be several characters
  // (in the root locale "İ" gives "i" plus a combining dot), which is why dest has room for 8
  // units and only the first is kept.
  UChar src[2];
  int32_t src_len = 0;
  UBool unused_error = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), unused_error);
  (void)unused_error;
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0) return c;
  UChar32 first = 0;
  int32_t i = 0;
  U16_NEXT(dest, i, n, first);
  return static_cast<char32_t>(first);
}

// A letter of the matcher's alphabet in lower case, or nothing for a separator.
char32_t letter_of(char32_t c) {
  // ASCII path: letters are lowered, digits kept, and all other ASCII acts as a separator.
  if (c < 0x80) {
    if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return c;
    return kNone;
  }
  const auto uc = static_cast<UChar32>(c);
  const auto type = u_charType(uc);
  const bool numeric =
      type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  if (!numeric && !u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return kNone;
  return lower_first(c);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Stem {
  std::string_view suffix;
  std::size_t min_length;
  std::size_t cut;
};

// Every stem whose suffix and minimum length fit adds a candidate, not just the first. For
// "walkers" (7 bytes), "ers" gives "walk" and "s" gives "walker".
constexpr std::array<Stem, 10> kStems = {{{"ings", 7, 4},
                                          {"ing", 6, 3},
                                          {"ers", 6, 3},
                                          {"er", 5, 2},
                                          {"ies", 6, 3},
                                          {"ed", 5, 2},
                                          {"es", 5, 2},
                                          {"in", 5, 2},
                                          {"s", 4, 1},
                                          {"y", 4, 1}}};

// How much longer than an infix entry's phrase a word may be and still count.
constexpr std::size_t kInfixSlack = 7;

bool has_space(std::string_view s) {
  return s.find(' ') != std::string_view::npos;
}

struct CharHit {
  std::size_t start;
  std::size_t end;
  const words::Entry* entry;
};

// The entry that gives a word its hit, or null.
const words::Entry* match_word(std::string_view word, const words::WordSet& set) {
  // Lengths are UTF-8 bytes. The first entry in set order that matches wins, so entry order
  // decides which tier is reported.
  const std::size_t n = word.size();
  std::array<std::string_view, kStems.size() + 1> candidates;
  std::size_t count = 0;
  candidates[count++] = word;
  for (const auto& stem : kStems) {
    if (n >= stem.min_length && ends_with(word, stem.suffix)) {
      candidates[count++] = word.substr(0, n - stem.cut);
    }
  }
  for (const auto& entry : set.entries) {
    const std::string_view phrase = entry.phrase;
    // Either test needs the phrase to be no longer than the word (candidates
    // are never longer) and the word at most 7 bytes longer than the phrase
    // (candidates are at most 4 shorter): checking the lengths first skips most
    // entries without changing which one matches.
    if (phrase.size() > n || n > phrase.size() + kInfixSlack) continue;
    if (has_space(phrase)) continue;
    for (std::size_t c = 0; c < count; ++c) {
      if (candidates[c] == phrase) return &entry;
    }
    // An infix entry also matches when its phrase appears anywhere inside the word. For example, a
    // 4-byte phrase counts within a word of up to 11 bytes.
    if (entry.infix && n <= phrase.size() + kInfixSlack &&
        word.find(phrase) != std::string_view::npos) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

// chars and offsets always grow and shrink together: offsets[k] is the byte in text where chars[k]
// begins. No leading space is written, but a trailing one can be.
NormalizedText normalize_text(std::string_view text) {
  NormalizedText out;
  out.byte_length = text.size();
  out.chars.reserve(text.size());
  out.offsets.reserve(text.size());
  char32_t previous = kNone;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto d = utf8::decode(text, i);
    i += d.length;
    // Skipped without resetting the run, so "don't" reads as "dont".
    if (is_apostrophe(d.cp)) continue;
    const char32_t letter = letter_of(d.cp);
    if (letter == kNone) {
      if (!out.chars.empty() && out.chars.back() != U' ') {
        out.chars.push_back(U' ');
        out.offsets.push_back(at);
      }
      previous = kNone;
      run = 0;
      continue;
    }
    // Runs: in "aaaa" the first two "a"s are pushed, the third pops one back off, and the fourth
    // adds nothing. So "aa" stays "aa", while "aaa" and longer become "a".
    if (letter == previous) {
      ++run;
      if (run == 2) {
        out.chars.push_back(letter);
        out.offsets.push_back(at);
      } else if (run == 3) {
        // Three or more of a letter collapse to one; two stay two.
        out.chars.pop_back();
        out.offsets.pop_back();
      }
      continue;
    }
    out.chars.push_back(letter);
    out.offsets.push_back(at);
    previous = letter;
    run = 1;
  }
  return out;
}

// Returns half-open character spans of whole-word matches. After a match the search jumps past it,
// so matches never overlap.
std::vector<CharSpan> find_phrase(std::u32string_view chars, std::u32string_view phrase) {
  std::vector<CharSpan> spans;
  const std::size_t len = phrase.size();
  if (len == 0 || len > chars.size()) return spans;
  std::size_t j = 0;
  while (j + len <= chars.size()) {
    const bool starts_word = j == 0 || chars[j - 1] == U' ';
    const bool ends_word = j + len == chars.size() || chars[j + len] == U' ';
    if (starts_word && ends_word && chars.substr(j, len) == phrase) {
      spans.emplace_back(j, j + len);
      j += len;
    } else {
      ++j;
    }
  }
  return spans;
}

// Only allowed phrases that contain a space become spans; single allowed words are checked per
// word in find_hits.
std::vector<CharSpan> allowed_phrase_spans(std::u32string_view chars,
                                           const words::StringSet& allowed) {
  std::vector<CharSpan> out;
  for (const auto& phrase : allowed) {
    if (!has_space(phrase)) continue;
    const auto spans = find_phrase(chars, utf8::to_u32(phrase));
    out.insert(out.end(), spans.begin(), spans.end());
  }
  return out;
}

std::vector<Hit> find_hits(std::string_view text, const words::WordSet& set,
                           settings::CensorStyle style) {
  const NormalizedText norm = normalize_text(text);
  if (norm.chars.empty()) return {};
  const std::u32string_view chars = norm.chars;

  const std::vector<CharSpan> allowed_spans = allowed_phrase_spans(chars, set.allowed);

  std::vector<CharHit> hits;
  for (const auto& entry : set.entries) {
    if (!has_space(entry.phrase)) continue;
    for (const auto& [s, e] : find_phrase(chars, utf8::to_u32(entry.phrase))) {
      hits.push_back({s, e, &entry});
    }
  }

  std::string word;
  // Each space-separated word is rebuilt as UTF-8 so it can be compared with the allowed strings
  // and the entries' phrases.
  for (std::size_t i = 0; i < chars.size();) {
    if (chars[i] == U' ') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && chars[end] != U' ') ++end;
    word.clear();
    for (std::size_t k = i; k < end; ++k) utf8::append(word, chars[k]);
    if (!set.allowed.contains(std::string_view(word))) {
      if (const auto* entry = match_word(word, set)) hits.push_back({i, end, entry});
    }
    i = end;
  }

  // A hit is dropped only when it lies wholly inside an allowed span; a hit that merely overlaps
  // one stays.
  std::erase_if(hits, [&](const CharHit& h) {
    return std::any_of(allowed_spans.begin(), allowed_spans.end(),
                       [&](const CharSpan& a) { return a.first <= h.start && h.end <= a.second; });
  });
  // At equal starts the longer hit comes first. The stable sort keeps entry order when two spans
  // are equal.
  std::stable_sort(hits.begin(), hits.end(), [](const CharHit& a, const CharHit& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });

  std::vector<Hit> out;
  std::size_t kept_end = 0;
  for (const auto& h : hits) {
    // Greedy choice: with hits [0,5) and [3,8), the second is skipped. With [0,5) and [0,3), the
    // longer one is kept.
    if (!out.empty() && h.start < kept_end) continue;
    kept_end = h.end;
    // The byte range ends where the next kept character begins, or at the text's end. Skipped
    // apostrophes and collapsed repeats inside the hit therefore fall within its bytes.
    const std::size_t byte_end = h.end == chars.size() ? norm.byte_length : norm.offsets[h.end];
    out.push_back(Hit{h.entry->phrase, censor_phrase(h.entry->phrase, style), norm.offsets[h.start],
                      byte_end, h.entry->tier});
  }
  return out;
}

}  // namespace vx::matcher
