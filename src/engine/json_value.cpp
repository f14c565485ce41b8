/*
 * Renders JSON values as text for error messages. describe_json_value names a value's kind and,
 * for scalars, its content, passing doubles to format_json_float and strings to debug_quoted.
 * format_json_float takes the shortest round-trip digits from std::to_chars and lays them out
 * either as plain decimal or with an exponent, depending on where the decimal point falls.
 */
#include "engine/json_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/debug_text.h"

namespace zandrel::engine {

std::string describe_json_value(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::U64:
      return "integer `" + std::to_string(value.u64) + "`";
    case JsonValue::Type::I64:
      return "integer `" + std::to_string(value.i64) + "`";
    case JsonValue::Type::F64:
      return "floating point `" + format_json_float(value.f64) + "`";
    case JsonValue::Type::String:
      return "string " + debug_quoted(value.string);
    case JsonValue::Type::Array:
      return "sequence";
    case JsonValue::Type::Object:
      return "map";
  }
  // Reached only when type holds a value outside the listed enumerators, and gives an empty
  // string.
  return {};
}

std::string format_json_float(double value) {
  std::string out;
  // The sign is written before fabs, so -0.0 gives "-0.0" and negative numbers keep their '-'.
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0) return out + "0.0";
  if (!std::isfinite(value)) return out + (std::isnan(value) ? "NaN" : "inf");

  // Shortest round-trip digits, as d.ddde±x.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Example: 1.5 gives "1.5e+00", digits "15", exponent 0, point 1 and k -1, so the second branch
  // writes "1.5". 100 gives digits "1", point 3 and k 2, so the first branch writes "100.0".
  const int k = point - length;    // value = digits * 10^k

  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Example: 1e20 (point 21) gives "1e20" and 1.5e-7 (point -6) gives "1.5e-7".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace zandrel::engine
