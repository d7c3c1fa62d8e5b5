/*
 * Converts between UTF-8 bytes and code points for the matcher. decode reads one character at a
 * byte offset, append writes one, and to_u32 and from_u32 loop them over whole strings. decode
 * never fails: a byte that does not begin a well-formed sequence yields U+FFFD and advances one
 * byte, so to_u32 always moves forward.
 */
#include "matcher/utf8.h"

namespace vx::matcher::utf8 {

Decoded decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - i;
  // cont(k) holds when the k-th byte after the lead exists and has the form 10xxxxxx; a sequence
  // cut off by the end of the string fails here and reads as one replacement.
  auto cont = [&](std::size_t k) { return k < left && (byte(i + k) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, an overlong
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      const unsigned b1 = byte(i + 1);
      // No overlong forms and no surrogates.
      const bool ok = (b0 == 0xE0) ? b1 >= 0xA0 : (b0 == 0xED) ? b1 <= 0x9F : true;
      if (ok) {
        return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) |
                                      (byte(i + 2) & 0x3Fu)),
                3};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const unsigned b1 = byte(i + 1);
      // After 0xF0 the second byte must be at least 0x90 to rule out overlong forms; after 0xF4 it
      // must be at most 0x8F, so the value stays at or below U+10FFFF.
      const bool ok = (b0 == 0xF0) ? b1 >= 0x90 : (b0 == 0xF4) ? b1 <= 0x8F : true;
      if (ok) {
        return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) |
                                      ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu)),
                4};
      }
    }
  }
  return {kReplacement, 1};
}

void append(std::string& out, char32_t cp) {
  const auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  const auto c = static_cast<unsigned>(cp);
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // One slot per byte is the most characters the input can yield.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    out.push_back(d.cp);
    i += d.length;
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

}  // namespace vx::matcher::utf8
