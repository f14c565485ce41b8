/*
 * Test helpers that convert between hex text and bytes. unhex reads two digits per byte, accepts
 * either letter case, and throws std::invalid_argument on an odd length or a non-hex character.
 * hex writes lowercase pairs, and ascii copies each character as one byte.
 */
#pragma once
// Hex helpers for the MLS unit tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mls::test {

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit of each pair is the high nibble, e.g. "4f" gives 4 << 4 | 15 = 0x4f.
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // The high nibble comes first, so byte 0xa7 becomes 'a' then '7', the same order unhex reads.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline std::vector<std::uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace mls::test
