// Strict JSON reading and exact JSON writing shared by the data files and the
// command bridge. Values keep their keys in insertion order so that written
// records list their fields in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx::json {

using Value = nlohmann::ordered_json;

// A value that does not read as what the caller asked for. The message is
// meant to be embedded in a larger one ("invalid args ...: <message>").
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How deep arrays and objects may nest in what parse_strict reads; far more
// than any data file or command argument of the program holds.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON document. Unlike nlohmann's default parser, a key repeated
// within one object is an error, and so is nesting deeper than kMaxDepth;
// only JSON whitespace may follow the value.
Value parse_strict(std::string_view text);

// Writers. Pretty files use two-space indents and no trailing newline.
std::string to_pretty(const Value& v);
std::string to_compact(const Value& v);

// A float written in the shortest form that reads back as the same 32-bit
// float (0.8, not 0.800000011920929); a non-finite float becomes null.
Value float_value(float f);

// Short description of a value's kind for messages ("string \"x\"", "null").
std::string describe(const Value& v);

// Typed readers; each throws ReadError with a message naming what was expected.
std::string read_string(const Value& v);
std::optional<std::string> read_optional_string(const Value& v);
bool read_bool(const Value& v);
// Any JSON number; a magnitude too large for a float becomes infinite.
float read_f32(const Value& v);
double read_f64(const Value& v);
// Integers must be whole JSON numbers within range of the type.
std::uint64_t read_u64(const Value& v);
std::uint32_t read_u32(const Value& v);
std::int64_t read_i64(const Value& v);

// An enumeration given as its string, or as {"<string>": null}. Returns the
// index into `names`; `what` names the type in the error message.
std::size_t read_enum(const Value& v, std::span<const std::string_view> names,
                      std::string_view what);

// Reads a record given either as an object (keys matched exactly, unknown keys
// skipped, absent keys left to the caller's defaults) or as an array of at most
// fields.size() values in field order. `read_field(index, value)` is called for
// each field present, in document order.
template <typename F>
void read_record(const Value& v, std::span<const std::string_view> fields, std::string_view what,
                 F&& read_field) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() == fields[i]) {
          read_field(i, it.value());
          break;
        }
      }
    }
  } else if (v.is_array()) {
    if (v.size() > fields.size()) {
      throw ReadError("invalid length " + std::to_string(v.size()) + ", expected " +
                      std::string(what) + " with at most " + std::to_string(fields.size()) +
                      " elements");
    }
    for (std::size_t i = 0; i < v.size(); ++i) read_field(i, v[i]);
  } else {
    throw ReadError("invalid type: " + describe(v) + ", expected " + std::string(what));
  }
}

}  // namespace vx::json
