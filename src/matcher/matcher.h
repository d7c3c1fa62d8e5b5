// The matcher: finds the listed words of a word set in a piece of transcript.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "words/words.h"

namespace vx::matcher {

struct Hit {
  std::string phrase;    // the matched entry's phrase, not the text as spoken
  std::string censored;  // censor_phrase(phrase, style)
  std::size_t start;     // [start, end): byte span in the text
  std::size_t end;
  words::Tier tier;

  bool operator==(const Hit&) const = default;
};

// The text as the matcher sees it: letters lower-cased, apostrophes dropped,
// runs of three or more equal letters collapsed to one, and every stretch of
// other characters turned into one space.
struct NormalizedText {
  std::u32string chars;
  std::vector<std::size_t> offsets;  // for each char, the byte offset that produced it
  std::size_t byte_length = 0;       // of the original text
};

NormalizedText normalize_text(std::string_view text);

// Whole-word, non-overlapping occurrences of `phrase` in `chars`, left to
// right, as [start, end) character indices.
using CharSpan = std::pair<std::size_t, std::size_t>;
std::vector<CharSpan> find_phrase(std::u32string_view chars, std::u32string_view phrase);

// The spans of `chars` that the allow phrases (allow strings holding a space)
// protect, phrase by phrase in the allow set's order.
std::vector<CharSpan> allowed_phrase_spans(std::u32string_view chars,
                                           const words::StringSet& allowed);

// The hits of the word set in `text`, sorted by start and non-overlapping.
// Invalid UTF-8 is read one replacement character per ill-formed sequence.
std::vector<Hit> find_hits(std::string_view text, const words::WordSet& set,
                           settings::CensorStyle style);

}  // namespace vx::matcher
