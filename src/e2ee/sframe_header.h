#pragma once
// The SFrame header: a config byte followed by the key id and the counter, each in the
// fewest big-endian bytes that hold it; a value below 8 sits in the config byte itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "e2ee/sframe_error.h"

namespace zandrel::e2ee {

inline constexpr std::size_t SFRAME_MAX_HEADER = 17;

struct SframeHeader {
  std::uint64_t key_id = 0;
  std::uint64_t counter = 0;
  std::size_t length = 0;  // bytes the header occupies
};

// Bytes that the header for (key_id, counter) occupies.
[[nodiscard]] std::size_t sframe_header_length(std::uint64_t key_id, std::uint64_t counter);

// Writes the header into `out`, which must hold sframe_header_length bytes; returns that length.
std::size_t write_sframe_header(std::uint64_t key_id, std::uint64_t counter, std::uint8_t* out);

// Reads the header at the start of `bytes`. Fails with a short-buffer error carrying the
// length of `bytes` when they end before the header does.
[[nodiscard]] std::expected<SframeHeader, SframeError> parse_sframe_header(
    std::span<const std::uint8_t> bytes);

}  // namespace zandrel::e2ee
