/*
 * Implements the Reader and Writer declared in codec.h, plus the shared error texts. Every Reader
 * read first calls need, which records end_of_stream for a short input and then refuses all later
 * reads. A failed read returns zero or an empty view, so callers can check the failure slot once
 * at the end. The Writer appends big-endian integers and length-prefixed vectors, and records an
 * oversize length in ok_, which finish reports.
 */
#include "mls/codec.h"

#include <cstring>

#include "common/byte_order.h"

namespace mls {

Error end_of_stream() { return Error(ErrorKind::Decoding, "EndOfStream"); }
Error trailing_data() { return Error(ErrorKind::Decoding, "TrailingData"); }
Error invalid_vector_length() { return Error(ErrorKind::Decoding, "InvalidVectorLength"); }
Error unknown_value(std::uint64_t value) {
  return Error(ErrorKind::Decoding, "UnknownValue(" + std::to_string(value) + ")");
}
Error decoding_error(const std::string& detail) {
  return Error(ErrorKind::Decoding, "DecodingError(\"" + detail + "\")");
}
Error too_large_to_encode() {
  return Error(ErrorKind::Encoding, "The message (or one of its parts) is too large to be encoded.");
}

// Keeps only the first failure, so the reported error names the earliest problem even after later
// reads also fail.
void Reader::fail(Error e) {
  if (!error_->has_value()) *error_ = std::move(e);
}

// Checks the failure slot first, so after any failure, in this reader or in a child sharing the
// slot, no read consumes input.
bool Reader::need(std::size_t n) {
  if (failed()) return false;
  if (remaining() < n) {
    fail(end_of_stream());
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

std::uint16_t Reader::u16() {
  if (!need(2)) return 0;
  auto v = zandrel::load_be16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

std::uint32_t Reader::u32() {
  if (!need(4)) return 0;
  auto v = zandrel::load_be32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  if (!need(8)) return 0;
  auto v = zandrel::load_be64(data_.data() + pos_);
  pos_ += 8;
  return v;
}

bool Reader::boolean() {
  auto v = u8();
  if (v > 1) {
    fail(decoding_error("boolean value " + std::to_string(v) + " is neither 0 nor 1"));
    return false;
  }
  return v == 1;
}

bool Reader::presence() {
  auto v = u8();
  if (v > 1) {
    fail(decoding_error("optional presence byte " + std::to_string(v) + " is neither 0 nor 1"));
    return false;
  }
  return v == 1;
}

// The top two bits of the first byte give the prefix size: 0 means 1 byte, 1 means 2 and 2 means
// 4. The remaining bits plus the following bytes form the length, at most 30 bits. For example
// 0x41 0x00 reads as 256 and consumes two bytes, while 0x40 0x25 is refused because 0x25 fits in
// one byte.
std::uint32_t Reader::varint() {
  if (!need(1)) return 0;
  const std::uint8_t first = data_[pos_];
  const unsigned prefix = first >> 6;
  if (prefix == 3) {
    fail(invalid_vector_length());
    return 0;
  }
  const std::size_t len = std::size_t{1} << prefix;
  if (!need(len)) return 0;
  std::uint32_t v = first & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
  // A longer prefix than the value needs is refused so that every length has one encoding.
  if ((len == 2 && v < 0x40) || (len == 4 && v < 0x4000)) {
    fail(invalid_vector_length());
    return 0;
  }
  pos_ += len;
  return v;
}

BytesView Reader::raw(std::size_t n) {
  if (!need(n)) return {};
  BytesView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

BytesView Reader::opaque_view() {
  auto len = varint();
  if (failed()) return {};
  return raw(len);
}

Bytes Reader::opaque() {
  auto v = opaque_view();
  return Bytes(v.begin(), v.end());
}

// The child reader records failures in this reader's slot; after a bad prefix it covers an empty
// span.
Reader Reader::vector() {
  auto body = opaque_view();
  return Reader(body, error_);
}

Result<void> Reader::finish() {
  if (ok() && !empty()) fail(trailing_data());
  if (failed()) return std::unexpected(error());
  return {};
}

void Writer::u16(std::uint16_t v) {
  std::uint8_t b[2];
  zandrel::store_be16(b, v);
  raw(b);
}

void Writer::u32(std::uint32_t v) {
  std::uint8_t b[4];
  zandrel::store_be32(b, v);
  raw(b);
}

void Writer::u64(std::uint64_t v) {
  std::uint8_t b[8];
  zandrel::store_be64(b, v);
  raw(b);
}

void Writer::varint(std::size_t v) {
  if (v < 0x40) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v <= kMaxVectorLength) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    // Writes four 0xff bytes, a prefix that a Reader refuses, and marks the writer failed so that
    // finish returns the too-large error.
    ok_ = false;
    u32(0xffffffffu);
  }
}

void Writer::opaque(BytesView bytes) {
  varint(bytes.size());
  raw(bytes);
}

std::size_t Writer::open_vector() {
  // One placeholder byte; close_vector widens the prefix in place when the body needs it.
  buf_.push_back(0);
  return buf_.size();
}

// mark is the offset just after the one-byte placeholder. For a 100-byte body, len is 100 and
// needs a 2-byte prefix. One zero byte is inserted at mark, shifting the body right, and 0x4064 is
// stored over the placeholder and the new byte.
void Writer::close_vector(std::size_t mark) {
  const std::size_t len = buf_.size() - mark;
  std::size_t prefix_len = 1;
  if (len >= 0x40) prefix_len = len < 0x4000 ? 2 : 4;
  if (len > kMaxVectorLength) ok_ = false;
  if (prefix_len > 1) {
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(mark), prefix_len - 1, 0);
  }
  std::uint8_t* p = buf_.data() + mark - 1;
  if (prefix_len == 1) {
    p[0] = static_cast<std::uint8_t>(len);
  } else if (prefix_len == 2) {
    zandrel::store_be16(p, static_cast<std::uint16_t>(0x4000 | len));
  } else {
    zandrel::store_be32(p, static_cast<std::uint32_t>(0x80000000u | (len & kMaxVectorLength)));
  }
}

Result<Bytes> Writer::finish() {
  if (!ok_) return std::unexpected(too_large_to_encode());
  return std::move(buf_);
}

}  // namespace mls
