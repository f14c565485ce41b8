#pragma once
// The library's error value: a coarse kind for callers that branch on it, and the display
// text that callers show (several texts are part of the library's interface).

#include <expected>
#include <string>
#include <utility>

namespace mls {

enum class ErrorKind {
  Decoding,    // malformed, truncated, trailing or non-minimal encodings
  Encoding,    // a value too large for its length prefix
  Crypto,      // a primitive failed: bad key, failed AEAD open, bad signature
  Validation,  // a well-formed value that the protocol forbids
  State,       // the operation does not fit the group's current state
  Storage,     // a needed key or value is missing from the member's store
};

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& display() const { return text_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

}  // namespace mls
