#pragma once
// A JSON value as read from text, kept whole: members in text order, duplicates included,
// numbers in the form they were read.

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::engine {

struct JsonMember;

struct JsonValue {
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u64 = 0;  // a non-negative integer
  std::int64_t i64 = 0;   // a negative integer
  double f64 = 0;         // a number with fraction or exponent, or out of integer range
  std::string string;     // unescaped UTF-8
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// How error messages describe a value: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
[[nodiscard]] std::string describe_json_value(const JsonValue& value);

// The shortest decimal form of `value` that reads back as the same double, written as
// plain digits with ".0" for whole numbers up to 16 digits and with an exponent beyond.
[[nodiscard]] std::string format_json_float(double value);

}  // namespace zandrel::engine
