/*
 * Encodes and decodes base64 with the standard alphabet and padding. The decoder is strict: it
 * rejects bytes outside the alphabet, a last group not padded to four, padding in the wrong place,
 * and a last symbol whose unused bits are not zero. Each error carries its offset and byte. The
 * encoder always pads its output to a multiple of four.
 */
#include "common/base64.h"

#include <array>

namespace zandrel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Maps each of the 256 byte values to its sextet, or to 0xFF for bytes outside the alphabet; the
// table is built at compile time.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string Base64Error::message() const {
  switch (kind_) {
    case Kind::InvalidByte:
      return "Invalid symbol " + std::to_string(byte_) + ", offset " + std::to_string(offset_) + ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(offset_);
    case Kind::InvalidPadding:
      return "Invalid padding";
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte_) + ", offset " +
             std::to_string(offset_) + ".";
  }
  // Reached only for a kind value outside the cases listed above.
  return {};
}

// The text is split into full groups of four and a final group of one to four bytes,
// which alone may hold padding. Faults are reported in text order, except that a stray
// non-alphabet byte standing alone in an incomplete last group is named first.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  // A lone trailing byte outside the alphabet is reported before anything else, so "AAAA!" fails
  // at offset 4.
  if (rem == 1 && in[n - 1] != kPad && kDecode[in[n - 1]] == kInvalid) {
    return std::unexpected(Base64Error::invalid_byte(n - 1, in[n - 1]));
  }
  // The body holds the full groups, none of which may carry padding. When the length is a multiple
  // of four, the last full group moves to the tail: n = 8 gives body 4, n = 6 gives body 4 and n =
  // 0 gives 0.
  std::size_t body = n - rem;
  if (rem == 0) body = n >= 4 ? n - 4 : 0;

  std::vector<std::uint8_t> out;
  // Three spare bytes of capacity leave room for the tail without reallocating.
  out.reserve(body / 4 * 3 + 3);
  out.resize(body / 4 * 3);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                       d = kDecode[in[i + 3]];
    // Valid sextets are below 64, so a set bit in the top two marks an invalid byte; only then is
    // the group rescanned to find which byte it was.
    if (((a | b | c | d) & 0xC0) != 0) {  // an invalid byte decodes to 0xFF
      for (std::size_t j = i; j < i + 4; ++j) {
        if (kDecode[in[j]] == kInvalid) return std::unexpected(Base64Error::invalid_byte(j, in[j]));
      }
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | std::uint32_t{d};
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }

  // The last group.
  std::array<std::uint8_t, 4> sextets{};
  std::size_t symbols = 0, padding = 0, first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const std::uint8_t byte = in[i];
    const std::size_t index = i - body;
    if (byte == kPad) {
      // Padding in either of the first two tail positions is invalid, since at least two symbols
      // are needed to make one byte.
      if (index < 2) return std::unexpected(Base64Error::invalid_byte(i, byte));
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    if (padding > 0) return std::unexpected(Base64Error::invalid_byte(first_pad, kPad));
    const std::uint8_t value = kDecode[byte];
    if (value == kInvalid) return std::unexpected(Base64Error::invalid_byte(i, byte));
    last_symbol = byte;
    sextets[symbols++] = value;
  }
  // Fewer than two symbols cannot make a byte, so "AAAAA" fails here with length 5; empty input
  // skips this check and decodes to nothing.
  if (n != 0 && symbols < 2) return std::unexpected(Base64Error::invalid_length(body + symbols));
  // Symbols plus padding must fill the group of four, so an unpadded tail such as "QQ" fails.
  if ((symbols + padding) % 4 != 0) return std::unexpected(Base64Error::invalid_padding());

  // Two symbols give one byte, three give two bytes and four give three bytes.
  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t v = (std::uint32_t{sextets[0]} << 26) | (std::uint32_t{sextets[1]} << 20) |
                          (std::uint32_t{sextets[2]} << 14) | (std::uint32_t{sextets[3]} << 8);
  // Masks the bits below the decoded bytes, which must all be zero: "QQ==" decodes to 0x41, while
  // "QR==" leaves a set bit under the mask and is rejected.
  const std::uint32_t unused = tail_bytes == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> (tail_bytes * 8));
  if ((v & unused) != 0) {
    return std::unexpected(Base64Error::invalid_last_symbol(body + symbols - 1, last_symbol));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes remain: one byte gives two symbols and "==", two bytes give three symbols and
  // "=", so {0x41} encodes as "QQ==".
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : kPad);
    out.push_back(kPad);
  }
  return out;
}

}  // namespace zandrel
