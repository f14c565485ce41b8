#pragma once
// A strict RFC 8259 reader over UTF-8 text with exact error messages and positions.
// Nesting is tracked on an explicit stack, so hostile input cannot exhaust the native one.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json_value.h"

namespace zandrel::engine {

// Deepest nesting of arrays and objects, the outermost counting as level 1.
inline constexpr int JSON_MAX_DEPTH = 127;

struct TextPosition {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes from the start of the line up to the offending offset
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// A refusal: the message and, for faults found in the text itself, where.
struct JsonReadError {
  std::string message;
  std::optional<TextPosition> position;

  // The message, followed by " at line {} column {}" when there is a position.
  [[nodiscard]] std::string display() const;
};

template <typename T>
using JsonResult = std::expected<T, JsonReadError>;

// Low-level cursor: the caller drives the outer structure, the reader parses values.
// Faults found by looking at a byte without consuming it are placed one byte past it
// ("peek" errors); the others where the cursor stands.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }
  // Moves the cursor to `offset` (at most the text's length).
  void seek(std::size_t offset) { pos_ = offset < text_.size() ? offset : text_.size(); }
  // Skips JSON whitespace; returns false at the end of the text.
  bool skip_whitespace();

  [[nodiscard]] JsonReadError error_here(std::string message) const;
  [[nodiscard]] JsonReadError peek_error(std::string message) const;

  // Reads any value at the cursor (after whitespace). `depth` is the number of arrays and
  // objects already open around it.
  [[nodiscard]] JsonResult<void> parse_value(JsonValue& out, int depth);
  // Reads the rest of a string whose opening quote was consumed.
  [[nodiscard]] JsonResult<void> parse_string(std::string& out);
  // Reads null, true, false or a number starting at the cursor.
  [[nodiscard]] JsonResult<void> parse_scalar(JsonValue& out);

  // Between the elements of an array whose '[' was consumed: true when another element
  // follows (the cursor then stands on it), false at ']' (not consumed).
  [[nodiscard]] JsonResult<bool> next_element(bool& first);
  // Between the members of an object whose '{' was consumed: true when a key follows
  // (its opening quote consumed), false at '}' (not consumed).
  [[nodiscard]] JsonResult<bool> next_key(bool& first);
  // The ':' after a key.
  [[nodiscard]] JsonResult<void> parse_colon();

 private:
  JsonResult<void> parse_ident(std::string_view rest);
  JsonResult<void> parse_number(JsonValue& out);
  JsonResult<void> parse_escape(std::string& out);
  JsonResult<unsigned> parse_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace zandrel::engine
