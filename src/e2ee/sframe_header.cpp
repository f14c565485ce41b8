/*
 * Encodes and decodes the SFrame header. For each field, writing picks either the inline form
 * (value below 8, held in 3 config bits) or n big-endian extension bytes, marked by bit 3 of the
 * field's nibble with n-1 in its low 3 bits. The key id takes the high nibble and the counter the
 * low one. sframe_header_length works out the same size without writing, so callers can size the
 * buffer before calling write_sframe_header. Parsing reverses the layout and checks the full
 * length before it reads any extension byte.
 */
#include "e2ee/sframe_header.h"

namespace zandrel::e2ee {
namespace {

// Bytes needed for a value that does not fit the config byte (8 or more).
std::size_t value_bytes(std::uint64_t v) {
  // Starts at 1 and grows while higher bytes are still nonzero, up to 8; e.g. 0x1234 gives 2 and 8
  // gives 1.
  std::size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

std::size_t field_length(std::uint64_t v) { return v < 8 ? 0 : value_bytes(v); }

// Returns the 3 config bits for the field and writes its extension bytes, if any.
std::uint8_t put_field(std::uint64_t v, std::uint8_t*& out) {
  if (v < 8) return static_cast<std::uint8_t>(v);
  const std::size_t n = value_bytes(v);
  for (std::size_t i = 0; i < n; ++i) {
    // Most significant byte first; e.g. 300 is written as 0x01 0x2C.
    out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  }
  out += n;
  // A length of 1..8 is stored as 0..7 next to the extension bit; e.g. 300 needs n=2, so the bits
  // are 0x9.
  return static_cast<std::uint8_t>(0x8 | (n - 1));
}

std::uint64_t get_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::size_t sframe_header_length(std::uint64_t key_id, std::uint64_t counter) {
  return 1 + field_length(key_id) + field_length(counter);
}

std::size_t write_sframe_header(std::uint64_t key_id, std::uint64_t counter, std::uint8_t* out) {
  // p starts after the config byte and moves past the key id's bytes, so the counter's bytes
  // follow them.
  std::uint8_t* p = out + 1;
  const std::uint8_t kid_bits = put_field(key_id, p);
  const std::uint8_t ctr_bits = put_field(counter, p);
  // For example, key_id 2 and counter 300 give 0x29 0x01 0x2C, and the function returns 3.
  out[0] = static_cast<std::uint8_t>((kid_bits << 4) | ctr_bits);
  return static_cast<std::size_t>(p - out);
}

std::expected<SframeHeader, SframeError> parse_sframe_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(SframeError::short_buffer(0));
  const std::uint8_t config = bytes[0];
  const bool kid_extended = (config & 0x80) != 0;
  const bool ctr_extended = (config & 0x08) != 0;
  // Three bits plus one give 1..8 bytes per field, so a header is at most 1+8+8 = 17 bytes, which
  // is SFRAME_MAX_HEADER.
  const std::size_t kid_len = kid_extended ? ((config >> 4) & 0x7) + 1 : 0;
  const std::size_t ctr_len = ctr_extended ? (config & 0x7) + 1 : 0;
  const std::size_t length = 1 + kid_len + ctr_len;
  // Checked before any read, so a truncated header never reads past the span.
  if (bytes.size() < length) return std::unexpected(SframeError::short_buffer(bytes.size()));

  SframeHeader h;
  h.key_id = kid_extended ? get_be(bytes.data() + 1, kid_len) : ((config >> 4) & 0x7);
  h.counter = ctr_extended ? get_be(bytes.data() + 1 + kid_len, ctr_len) : (config & 0x7);
  h.length = length;
  return h;
}

}  // namespace zandrel::e2ee
