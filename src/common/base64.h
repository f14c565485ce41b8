#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), decoded canonically: padding is
// required, and unused bits of the last symbol must be zero.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

class Base64Error {
 public:
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidPadding, InvalidLastSymbol };

  static Base64Error invalid_byte(std::size_t offset, std::uint8_t byte) {
    return Base64Error(Kind::InvalidByte, offset, byte);
  }
  static Base64Error invalid_length(std::size_t length) {
    return Base64Error(Kind::InvalidLength, length, 0);
  }
  static Base64Error invalid_padding() { return Base64Error(Kind::InvalidPadding, 0, 0); }
  static Base64Error invalid_last_symbol(std::size_t offset, std::uint8_t byte) {
    return Base64Error(Kind::InvalidLastSymbol, offset, byte);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // InvalidByte, InvalidLastSymbol: the offset of the byte; InvalidLength: the length.
  [[nodiscard]] std::size_t offset() const { return offset_; }
  [[nodiscard]] std::uint8_t byte() const { return byte_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;

 private:
  Base64Error(Kind kind, std::size_t offset, std::uint8_t byte)
      : kind_(kind), offset_(offset), byte_(byte) {}
  Kind kind_;
  std::size_t offset_;
  std::uint8_t byte_;
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(
    std::string_view text);

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace zandrel
