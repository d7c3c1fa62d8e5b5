// Small UTF-8 helpers shared by the matcher, the censor mask and the word-list
// commands. Text from outside may be ill-formed: each byte that does not start
// a well-formed sequence reads as one U+FFFD of length 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::matcher::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the character starting at byte `i` (i < s.size()).
Decoded decode(std::string_view s, std::size_t i);

void append(std::string& out, char32_t cp);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

}  // namespace vx::matcher::utf8
