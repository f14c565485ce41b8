/*
 * Reads identity bytes as a decimal user id with an optional leading '+'. It gives nothing for an
 * empty input, a non-digit or a value that overflows 64 bits.
 */
#include "engine/audio_stream.h"

#include <limits>

namespace zandrel::engine {

std::optional<std::uint64_t> speaker_user_id(std::span<const std::uint8_t> identity) {
  if (!identity.empty() && identity.front() == '+') identity = identity.subspan(1);
  if (identity.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const std::uint8_t byte : identity) {
    if (byte < '0' || byte > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(byte - '0');
    // value*10+digit fits exactly when value ≤ (max-digit)/10; e.g. "18446744073709551616" is
    // rejected at its last digit.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zandrel::engine
