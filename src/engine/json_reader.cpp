/*
 * Parses JSON text from a string_view into a JsonValue tree. parse_value handles nesting with an
 * explicit stack of open containers instead of recursion. It calls parse_string and parse_scalar
 * for leaves, and next_element, next_key and parse_colon to move between members. parse_number
 * classifies numbers as U64, I64 or F64, and parse_escape decodes backslash escapes, joining
 * surrogate pairs into UTF-8. Every failure returns a JsonReadError carrying a line and column
 * computed from the byte offset.
 */
#include "engine/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

namespace zandrel::engine {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quote, the backslash, control bytes.
constexpr std::array<bool, 256> make_string_stops() {
  std::array<bool, 256> stops{};
  for (int i = 0; i < 0x20; ++i) stops[static_cast<std::size_t>(i)] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}
constexpr auto kStringStops = make_string_stops();

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by range. For example, U+00E9 gives 0xC3
// 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

TextPosition position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  TextPosition pos;
  pos.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_lf = before.rfind('\n');
  pos.column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
  return pos;
}

}  // namespace

std::string JsonReadError::display() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

// Returns false only at the end of the text, leaving pos_ there so callers can report EOF.
bool JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

JsonReadError JsonReader::error_here(std::string message) const {
  return JsonReadError{std::move(message), position_of(text_, pos_)};
}

// Reports the position one byte past the current one, clamped to the end of the text. Errors
// raised before consuming the offending byte therefore point just after it.
JsonReadError JsonReader::peek_error(std::string message) const {
  return JsonReadError{std::move(message), position_of(text_, std::min(pos_ + 1, text_.size()))};
}

JsonResult<void> JsonReader::parse_value(JsonValue& out, int depth) {
  struct Frame {
    JsonValue* container;
    bool first;
  };
  // Containers opened inside this value. Each frame's container lives in its parent's
  // vector, which does not grow while the child is open, so the pointers stay valid.
  std::array<Frame, JSON_MAX_DEPTH> frames{};
  std::size_t open = 0;
  JsonValue* target = &out;

  for (;;) {
    if (!skip_whitespace()) return std::unexpected(peek_error("EOF while parsing a value"));
    const char c = peek();
    if (c == '[' || c == '{') {
      // depth counts levels already open in the caller. The check covers this new container too,
      // so the number of open frames can never exceed the array's size.
      if (depth + static_cast<int>(open) + 1 > JSON_MAX_DEPTH) {
        return std::unexpected(peek_error("recursion limit exceeded"));
      }
      advance();
      target->type = c == '[' ? JsonValue::Type::Array : JsonValue::Type::Object;
      // first=true tells the closing loop that the next element or key needs no comma before it.
      frames[open++] = Frame{target, true};
    } else if (c == '"') {
      advance();
      target->type = JsonValue::Type::String;
      if (auto r = parse_string(target->string); !r) return r;
    } else {
      if (auto r = parse_scalar(*target); !r) return r;
    }

    // Find the slot of the next value, closing finished containers on the way.
    for (;;) {
      // With no container open, the value just parsed was all of `out`.
      if (open == 0) return {};
      Frame& frame = frames[open - 1];
      if (frame.container->type == JsonValue::Type::Array) {
        const auto more = next_element(frame.first);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          // The new element is parsed on the next pass of the outer loop, through `target`.
          target = &frame.container->items.emplace_back();
          break;
        }
      } else {
        const auto more = next_key(frame.first);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          JsonMember& member = frame.container->members.emplace_back();
          // next_key has already consumed the key's opening quote, so parse_string starts inside
          // it.
          if (auto r = parse_string(member.key); !r) return r;
          if (auto r = parse_colon(); !r) return r;
          target = &member.value;
          break;
        }
      }
      // next_element and next_key return false only while looking at the closing character, so
      // this consumes it. The loop then asks the parent container for its next slot.
      advance();  // the closing bracket or brace
      --open;
    }
  }
}

// The first element needs no comma and clears `first`; an empty array returns false at once. Input
// such as "[1,]" fails with a trailing comma error.
JsonResult<bool> JsonReader::next_element(bool& first) {
  if (!skip_whitespace()) return std::unexpected(peek_error("EOF while parsing a list"));
  const char c = peek();
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  advance();
  if (!skip_whitespace()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// Mirrors next_element and also consumes the opening quote of each key. A first key that is not a
// string fails here.
JsonResult<bool> JsonReader::next_key(bool& first) {
  if (!skip_whitespace()) return std::unexpected(peek_error("EOF while parsing an object"));
  char c = peek();
  if (c == '}') return false;
  if (first) {
    first = false;
  } else {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    advance();
    if (!skip_whitespace()) return std::unexpected(peek_error("EOF while parsing a value"));
    c = peek();
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  advance();
  return true;
}

JsonResult<void> JsonReader::parse_colon() {
  if (!skip_whitespace()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (peek() != ':') return std::unexpected(peek_error("expected `:`"));
  advance();
  return {};
}

// The type is set before the rest of the literal is checked, so on failure `out` may hold a partly
// set value.
JsonResult<void> JsonReader::parse_scalar(JsonValue& out) {
  switch (peek()) {
    case 'n':
      advance();
      out.type = JsonValue::Type::Null;
      return parse_ident("ull");
    case 't':
      advance();
      out.type = JsonValue::Type::Bool;
      out.boolean = true;
      return parse_ident("rue");
    case 'f':
      advance();
      out.type = JsonValue::Type::Bool;
      out.boolean = false;
      return parse_ident("alse");
    default:
      if (peek() == '-' || is_digit(peek())) return parse_number(out);
      return std::unexpected(peek_error("expected value"));
  }
}

// Each character is consumed before comparison, so the error position falls just after the
// mismatching byte.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
    const char c = peek();
    advance();
    if (c != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

JsonResult<void> JsonReader::parse_number(JsonValue& out) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) advance();
  if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));

  std::uint64_t significand = 0;
  bool is_float = false;  // a fraction, an exponent, or beyond the u64 range
  bool nonzero = false;
  // Decimal exponent of the first non-zero digit, to tell overflow from underflow.
  std::int64_t magnitude = 0;

  const char first = peek();
  advance();
  // A leading zero may not be followed by another digit, so "01" is rejected.
  if (first == '0') {
    if (!at_end() && is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(first)) {
    nonzero = true;
    significand = static_cast<std::uint64_t>(first - '0');
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (!is_float) {
        // 18446744073709551615 still fits. Any further digit switches to is_float, and later
        // integer digits are then counted only in magnitude.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          is_float = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      // magnitude counts the integer digits after the first, so "123" gives 2.
      ++magnitude;
      advance();
    }
  } else {
    return std::unexpected(error_here("invalid number"));
  }

  if (!at_end() && peek() == '.') {
    is_float = true;
    advance();
    std::size_t digits = 0;
    while (!at_end() && is_digit(peek())) {
      // With a zero integer part, each fraction digit up to and including the first non-zero
      // lowers magnitude. "0.005" gives -3.
      if (!nonzero) {
        --magnitude;
        if (peek() != '0') nonzero = true;
      }
      advance();
      ++digits;
    }
    // A point must be followed by a digit, so "1." is rejected.
    if (digits == 0) {
      return std::unexpected(peek_error(at_end() ? "EOF while parsing a value" : "invalid number"));
    }
  }

  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    advance();
    bool positive_exp = true;
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      positive_exp = peek() == '+';
      advance();
    }
    if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
    const char c = peek();
    advance();
    // The exponent needs at least one digit after the optional sign.
    if (!is_digit(c)) return std::unexpected(error_here("invalid number"));
    std::int32_t exp = c - '0';
    bool exp_overflow = false;
    while (!at_end() && is_digit(peek())) {
      const int digit = peek() - '0';
      advance();
      if (exp_overflow) continue;
      // A positive exponent too large for 32 bits on a non-zero value is out of range. Otherwise,
      // as in 1e-99999999999 or 0e99999999999, the value becomes a signed zero.
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: infinite unless the value is zero or shrinks.
        if (nonzero && positive_exp) return std::unexpected(error_here("number out of range"));
        exp_overflow = true;
        continue;
      }
      exp = exp * 10 + digit;
    }
    if (exp_overflow) {
      out.type = JsonValue::Type::F64;
      out.f64 = negative ? -0.0 : 0.0;
      return {};
    }
    // magnitude now estimates the decimal exponent of the leading digit. "12.5e3" gives 1 + 3 = 4.
    magnitude += positive_exp ? exp : -static_cast<std::int64_t>(exp);
  }

  if (!is_float) {
    if (!negative) {
      out.type = JsonValue::Type::U64;
      out.u64 = significand;
    } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.type = JsonValue::Type::I64;
      out.i64 = static_cast<std::int64_t>(~significand + 1);
    } else {
      out.type = JsonValue::Type::F64;
      out.f64 = -static_cast<double>(significand);
    }
    return {};
  }

  out.type = JsonValue::Type::F64;
  double value = 0;
  // from_chars parses the whole literal again from `start` to produce the double.
  const auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  (void)ptr;
  // An out-of-range result is an overflow error when the leading digit sits at or above the units
  // place. Otherwise it is underflow and becomes a signed zero.
  if (ec == std::errc::result_out_of_range) {
    if (nonzero && magnitude >= 0) return std::unexpected(error_here("number out of range"));
    value = negative ? -0.0 : 0.0;
  }
  out.f64 = value;
  return {};
}

// The caller has consumed the opening quote. Plain runs are copied in bulk using the stop table, a
// quote ends the string, a backslash starts an escape, and a raw control byte is an error.
JsonResult<void> JsonReader::parse_string(std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < size && !kStringStops[bytes[pos_]]) ++pos_;
    out.append(text_.data() + run, pos_ - run);
    if (pos_ == size) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[pos_++];
    if (c == '"') return {};
    if (c != '\\') {
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (auto r = parse_escape(out); !r) return r;
  }
}

JsonResult<unsigned> JsonReader::parse_hex4() {
  // With fewer than four characters left, pos_ moves to the end so the EOF error points there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_here("EOF while parsing a string"));
  }
  unsigned value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
    valid = valid && h >= 0;
    value = (value << 4) | static_cast<unsigned>(h & 0xF);
  }
  // All four characters are consumed even when one is not hex, so an invalid escape is reported
  // just past them.
  pos_ += 4;
  if (!valid) return std::unexpected(error_here("invalid escape"));
  return value;
}

JsonResult<void> JsonReader::parse_escape(std::string& out) {
  if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
  const char c = peek();
  advance();
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error_here("invalid escape"));
  }

  const auto lead = parse_hex4();
  if (!lead) return std::unexpected(lead.error());
  if (*lead >= 0xDC00 && *lead <= 0xDFFF) {
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  // A code point outside the surrogate range is appended directly.
  if (*lead < 0xD800 || *lead > 0xDBFF) {
    append_utf8(out, *lead);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
    const char next = peek();
    advance();
    if (next != expected) return std::unexpected(error_here("unexpected end of hex escape"));
  }
  const auto trail = parse_hex4();
  if (!trail) return std::unexpected(trail.error());
  if (*trail < 0xDC00 || *trail > 0xDFFF) {
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  append_utf8(out, 0x10000 + (((*lead - 0xD800) << 10) | (*trail - 0xDC00)));
  return {};
}

}  // namespace zandrel::engine
