/*
 * Tests the json module. parse_strict throws ReadError on repeated keys, trailing text, non-JSON
 * whitespace and nesting past kMaxDepth, and it keeps key order. A deep Value must be destroyed
 * without recursion. The writers print floats in their shortest float32 form and pretty text with
 * a two-space indent. The readers (read_u32, read_u64, read_i64, read_f32, read_enum and
 * read_record) either convert a Value or throw ReadError.
 */
#include "json/json.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vx::json {
namespace {

TEST(ParseStrict, AcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Each case is only checked for whether parse_strict throws, not for the value it builds.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {R"({"a":1,"a":2})", false},        // repeated key
      {R"({"o":{"a":1,"a":1}})", false},  // repeated key, nested
      {R"([{"a":1},{"a":2}])", true},     // same key in two objects
      {R"({"a":1} x)", false},            // garbage after the value
      {R"({"a":1}{})", false},
      {"\v{}", false},  // vertical tab is not JSON whitespace
      {"", false},
      {"nul", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(parse_strict(c.text)) << c.text;
    } else {
      EXPECT_THROW(parse_strict(c.text), ReadError) << c.text;
    }
  }
}

TEST(ParseStrict, KeepsKeyOrder) {
  EXPECT_EQ(to_compact(parse_strict(R"({"z":1, "a":[], "m":null})")), R"({"z":1,"a":[],"m":null})");
}

// Builds depth copies of open, then inner, then depth copies of close; for example, nested(2, "[",
// "]", "0") gives "[[0]]". The reserve call sizes the 100,000-level strings up front, so the
// appends don't reallocate.
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseStrict, NestingIsLimited) {
  const std::string deep_array = nested(100'000, "[", "]");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The object case wraps kMaxDepth - 1 objects in one array, giving exactly kMaxDepth levels; the
  // "one past" cases use kMaxDepth + 1 levels.
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxDepth, "[", "]"), true},
      {"objects at the limit", nested(kMaxDepth - 1, R"({"a":)", "}", "0").insert(0, "[") + "]",
       true},
      {"arrays one past", nested(kMaxDepth + 1, "[", "]"), false},
      {"objects one past", nested(kMaxDepth + 1, R"({"a":)", "}", "0"), false},
      {"100,000 arrays", deep_array, false},
      {"100,000 objects", nested(100'000, R"({"a":)", "}", "0"), false},
      // The later key used to copy the deep value before it, recursively.
      {"a data file", R"({"zz":)" + deep_array + R"(,"version":1})", false},
      {"command arguments", R"({"cmd":"add_word","args":{"phrase":)" + deep_array + "}}", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(parse_strict(c.text)) << c.name;
    } else {
      try {
        parse_strict(c.text);
        ADD_FAILURE() << c.name << " was accepted";
      } catch (const ReadError& e) {
        // Every rejected case must fail with this depth message and not some other error. That
        // includes a deep value followed by a later key, and a deep value nested inside a
        // command's arguments.
        EXPECT_EQ(std::string(e.what()), "nesting deeper than 512 levels") << c.name;
      }
    }
  }
}

TEST(ParseStrict, DeepValuesKeepTheirMembersAndOrder) {
  // Later members after a value at the limit; many keys, the duplicate last.
  const std::string deep = nested(kMaxDepth - 1, "[", "]");
  // kMaxDepth - 1 arrays plus the enclosing object make exactly kMaxDepth levels, so this is
  // accepted, and the members after it must keep their place.
  Value v = parse_strict(R"({"deep":)" + deep + R"(,"z":1,"a":2})");
  EXPECT_EQ(to_compact(v), R"({"deep":)" + deep + R"(,"z":1,"a":2})");
  std::string many = "{";
  for (int i = 0; i < 1000; ++i)
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The keys k0 to k999 plus "last" make 1001 members. Repeating either the newest key (k999) or
  // an early one (k3) must be caught.
  EXPECT_EQ(parse_strict(many + "\"last\":0}").size(), 1001u);
  EXPECT_THROW(parse_strict(many + "\"k999\":0}"), ReadError);
  EXPECT_THROW(parse_strict(many + "\"k3\":0}"), ReadError);
}

TEST(Values, DestroyingADeepValueDoesNotRecurse) {
  // Built in code, past any limit of the reader: the value's own destructor
  // must not take a stack frame per level.
  Value v = Value::array();
  // Each pass wraps the previous value in a new array, leaving 300,000 levels. Assigning nullptr
  // below destroys the chain, which would overflow the stack if destruction took a frame per
  // level.
  for (int i = 0; i < 300'000; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  Value o = Value::object();
  for (int i = 0; i < 300'000; ++i) {
    Value outer = Value::object();
    outer["a"] = std::move(o);
    o = std::move(outer);
  }
  v = nullptr;
  o = nullptr;
  EXPECT_TRUE(v.is_null());
}

TEST(Writers, FloatsShortestAsFloat32) {
  struct Case {
    float f;
    const char* text;
  };
  // 3.4028235e38f is the largest float. Whole numbers keep ".0", and 0.1f prints as "0.1", not as
  // its longer double expansion.
  const Case cases[] = {{0.8f, "0.8"}, {1.0f, "1.0"}, {20.0f, "20.0"},
                        {0.1f, "0.1"}, {1.5f, "1.5"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) EXPECT_EQ(to_compact(float_value(c.f)), c.text) << c.f;
  // Infinity and NaN have no JSON form, so float_value gives null for them.
  EXPECT_TRUE(float_value(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(float_value(std::nanf("")).is_null());
}

TEST(Writers, PrettyUsesTwoSpacesAndNoTrailingNewline) {
  Value v = Value::object();
  v["a"] = Value::array();
  v["b"] = Value::array({1});
  // The empty array stays "[]" on one line, and the text ends at the closing brace.
  EXPECT_EQ(to_pretty(v), "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}");
}

TEST(Readers, IntegersInRange) {
  // 4294967295 is the largest uint32 value; one more must throw.
  EXPECT_EQ(read_u32(parse_strict("4294967295")), 4294967295u);
  EXPECT_THROW(read_u32(parse_strict("4294967296")), ReadError);
  EXPECT_THROW(read_u32(parse_strict("-1")), ReadError);
  EXPECT_THROW(read_u64(parse_strict("-1")), ReadError);
  EXPECT_THROW(read_u64(parse_strict("1.5")), ReadError);
  EXPECT_EQ(read_i64(parse_strict("-7")), -7);
  // 9223372036854775808 is one past the largest int64.
  EXPECT_THROW(read_i64(parse_strict("9223372036854775808")), ReadError);
}

TEST(Readers, FloatsSaturateToInfinity) {
  // 1e39 is beyond the float range (about 3.4e38) and reads as infinity instead of throwing; a
  // string or null is not a number and throws.
  EXPECT_TRUE(std::isinf(read_f32(parse_strict("1e39"))));
  EXPECT_FLOAT_EQ(read_f32(parse_strict("2")), 2.0f);
  EXPECT_THROW(read_f32(parse_strict("\"2\"")), ReadError);
  EXPECT_THROW(read_f32(parse_strict("null")), ReadError);
}

TEST(Readers, EnumFromStringOrUnitObject) {
  // read_enum returns the name's index in names, so "small" gives 2.
  constexpr std::array<std::string_view, 3> names{"tiny", "base", "small"};
  EXPECT_EQ(read_enum(parse_strict(R"("small")"), names, "model size"), 2u);
  // A one-member object whose value is null also names a variant. A non-null value, two members or
  // a bare number throw.
  EXPECT_EQ(read_enum(parse_strict(R"({"base":null})"), names, "model size"), 1u);
  EXPECT_THROW(read_enum(parse_strict(R"("large")"), names, "model size"), ReadError);
  EXPECT_THROW(read_enum(parse_strict(R"({"base":1})"), names, "model size"), ReadError);
  EXPECT_THROW(read_enum(parse_strict(R"({"base":null,"tiny":null})"), names, "model size"),
               ReadError);
  EXPECT_THROW(read_enum(parse_strict("1"), names, "model size"), ReadError);
}

TEST(Readers, RecordAsObjectOrArray) {
  constexpr std::array<std::string_view, 2> fields{"a", "b"};
  auto collect = [&](const char* text) {
    std::string seen;
    read_record(parse_strict(text), fields, "struct T", [&](std::size_t i, const Value& v) {
      seen += std::to_string(i) + "=" + v.dump() + ";";
    });
    return seen;
  };
  // The unknown key "x" and the case-mismatched "A" are passed over without error, so only "b"
  // reaches the callback, as index 1. Arrays give fields by position and may be shorter than
  // fields, but not longer.
  EXPECT_EQ(collect(R"({"b":2,"x":9,"A":1})"), "1=2;");
  EXPECT_EQ(collect("[1]"), "0=1;");
  EXPECT_EQ(collect("[1,2]"), "0=1;1=2;");
  EXPECT_THROW(collect("[1,2,3]"), ReadError);
  EXPECT_THROW(collect("\"x\""), ReadError);
}

}  // namespace
}  // namespace vx::json
