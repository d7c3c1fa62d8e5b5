#include "json/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vx::json {
namespace {

// SAX handler that builds an ordered value and rejects repeated keys.
//
// Each open array or object is built in a frame of its own and moved into its
// parent when it closes, so no finished value is ever copied: an ordered
// object is a vector of (const key, value) pairs, which cannot be moved when
// the vector grows, so members are gathered in a plain vector first and the
// object is made once, at its full size. Nesting deeper than kMaxDepth is an
// error: the reader stays within a fixed amount of work per level and no
// value handed out is deeper than what the writers and readers can recurse.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  Value result;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
  bool number_float(number_float_t n, const string_t&) override { return put(Value(n)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.has_key(k)) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      error_ = ex.what();
      // nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
      // the part after it is the readable one.
      if (auto p = error_.find("] "); p != std::string::npos) error_ = error_.substr(p + 2);
    }
    (void)position;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object = false;
    std::vector<Value> items;                            // an array's elements
    std::vector<std::pair<std::string, Value>> members;  // an object's members
    std::unordered_set<std::string> keys;                // filled once an object grows large
    std::string key;

    // Whether `k` was seen in this object, remembering it if not; a small
    // object is searched directly, a large one through the set.
    bool has_key(const std::string& k) {
      constexpr std::size_t kSmall = 16;
      if (members.size() < kSmall) {
        for (const auto& m : members) {
          if (m.first == k) return true;
        }
        return false;
      }
      if (keys.empty()) {
        for (const auto& m : members) keys.insert(m.first);
      }
      return !keys.insert(k).second;
    }
  };
  // The stack grows while its frames hold finished values of any depth; they
  // must move, never copy.
  static_assert(std::is_nothrow_move_constructible_v<Frame>);

  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (Frame& f = stack_.back(); f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }
  bool open(bool object) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    stack_.emplace_back().object = object;
    return true;
  }
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (f.object) {
      v = Value::object();
      auto& members = v.get_ref<Value::object_t&>();
      members.reserve(f.members.size());
      for (auto& [k, m] : f.members) members.emplace_back(std::move(k), std::move(m));
    } else {
      v = Value::array();
      v.get_ref<Value::array_t&>() = std::move(f.items);
    }
    return put(std::move(v));
  }

  std::vector<Frame> stack_;
  std::string error_;
};

[[noreturn]] void expected(const Value& v, std::string_view what) {
  throw ReadError("invalid type: " + describe(v) + ", expected " + std::string(what));
}

}  // namespace

Value parse_strict(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    ok =
        Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    throw ReadError(e.what());
  }
  if (!ok) throw ReadError(builder.error().empty() ? "invalid JSON" : builder.error());
  return std::move(builder.result);
}

std::string to_pretty(const Value& v) {
  return v.dump(2, ' ', false, Value::error_handler_t::replace);
}
std::string to_compact(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

Value float_value(float f) {
  if (!std::isfinite(f)) return Value(nullptr);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  // The double nearest to the shortest decimal prints back as that decimal.
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return Value(d);
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::string:
      return "string " + v.dump();
    case Value::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string read_string(const Value& v) {
  if (!v.is_string()) expected(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_optional_string(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

bool read_bool(const Value& v) {
  if (!v.is_boolean()) expected(v, "a boolean");
  return v.get<bool>();
}

double read_f64(const Value& v) {
  if (!v.is_number()) expected(v, "a number");
  return v.get<double>();
}

float read_f32(const Value& v) {
  if (!v.is_number()) expected(v, "f32");
  // The cast saturates to infinity for magnitudes beyond float's range.
  double d = v.get<double>();
  if (d > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::infinity();
  if (d < -static_cast<double>(std::numeric_limits<float>::max()))
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::uint64_t read_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    throw ReadError("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  expected(v, "u64");
}

std::uint32_t read_u32(const Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    throw ReadError("invalid value: integer `" + v.dump() + "`, expected u32");
  }
  if (v.is_number_integer()) {
    throw ReadError("invalid value: integer `" + v.dump() + "`, expected u32");
  }
  expected(v, "u32");
}

std::int64_t read_i64(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    throw ReadError("invalid value: integer `" + v.dump() + "`, expected i64");
  }
  expected(v, "i64");
}

std::size_t read_enum(const Value& v, std::span<const std::string_view> names,
                      std::string_view what) {
  const std::string* s = nullptr;
  std::string key;
  if (v.is_string()) {
    s = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    key = v.begin().key();
    s = &key;
  } else {
    expected(v, std::string(what));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*s == names[i]) return i;
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += i + 1 == names.size() ? " or " : ", ";
    list += "`" + std::string(names[i]) + "`";
  }
  throw ReadError("unknown variant `" + *s + "`, expected " + (names.size() == 1 ? "" : "one of ") +
                  list);
}

}  // namespace vx::json
