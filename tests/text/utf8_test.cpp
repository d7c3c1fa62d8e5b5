#include "text/utf8.h"

#include <gtest/gtest.h>

namespace vx::text {
namespace {

TEST(LossyUtf8, EachIllFormedPartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80"},
      {"a\xE2\x82", "a" + r},               // cut short: one replacement
      {"\xE2\x82z", r + "z"},               // cut short before an ASCII byte
      {"\xC0\xAF", r + r},                  // overlong lead and stray continuation
      {"\xED\xA0\x80", r + r + r},          // a surrogate is refused byte by byte
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\xBF", r + r},                  // stray continuations
      {"\xF0\x9F\x98", r},                  // four-byte sequence missing its last byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vx::text
