/*
 * Masks a phrase one UTF-8 character at a time, turning each character into either itself or a
 * single "*", so a multi-byte character becomes one star. For Vowels, a first pass over the bytes
 * decides whether the phrase holds any vowel, and that picks the rule used in the second pass.
 */
#include "matcher/censor.h"

#include "matcher/utf8.h"

namespace vx::matcher {
namespace {

bool is_vowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

}  // namespace

std::string censor_phrase(std::string_view phrase, settings::CensorStyle style) {
  std::string out;
  out.reserve(phrase.size());
  const bool vowels = style == settings::CensorStyle::Vowels;
  bool has_vowel = false;
  if (vowels) {
    for (char c : phrase) has_vowel = has_vowel || is_vowel(c);
  }
  bool first = true;
  bool after_space = false;
  for (std::size_t i = 0; i < phrase.size();) {
    const auto d = utf8::decode(phrase, i);
    const std::string_view ch = phrase.substr(i, d.length);
    i += d.length;
    const bool space = d.cp == U' ';
    bool keep;
    if (vowels && has_vowel) {
      // Only a one-byte character can be a vowel here, so "é" stays visible.
      keep = !(d.length == 1 && is_vowel(ch[0]));
    } else if (vowels) {
      keep = first || space;
    } else {
      // With Initial, "ab cd" becomes "a* c*": "a" is first, the space is kept, and "c" follows a
      // space.
      keep = space || first || after_space;
    }
    if (keep) {
      out.append(ch);
    } else {
      out.push_back('*');
    }
    first = false;
    after_space = space;
  }
  return out;
}

}  // namespace vx::matcher
