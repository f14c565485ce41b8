#pragma once
// TLS presentation codec: a bounds-checked Reader over borrowed bytes and a Writer into
// one growable buffer. Vectors carry the variable-length (1, 2 or 4 byte) length prefix,
// minimal encoding enforced and lengths limited to 30 bits in both directions.
//
// Every structure of the library provides `void write(Writer&, const T&)` and
// `void read(Reader&, T&)` next to its definition; the templates below compose them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mls/error.h"

namespace mls {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// Largest vector length the prefix can carry.
inline constexpr std::size_t kMaxVectorLength = (std::size_t{1} << 30) - 1;

// The decoding error texts that callers may show.
Error end_of_stream();
Error trailing_data();
Error invalid_vector_length();
Error unknown_value(std::uint64_t value);
Error decoding_error(const std::string& detail);
Error too_large_to_encode();

// Reads from a borrowed span; never reads past its end. The first failure is recorded and
// every later read fails too, so decoders may read a whole structure and check once.
// A child reader over a length-prefixed vector shares its parent's failure slot.
class Reader {
 public:
  explicit Reader(BytesView data) : data_(data), error_(&own_error_) {}
  // A reader borrows its input; a temporary buffer would dangle.
  explicit Reader(Bytes&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] bool ok() const { return !error_->has_value(); }
  [[nodiscard]] bool failed() const { return error_->has_value(); }
  [[nodiscard]] const Error& error() const { return **error_; }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] bool empty() const { return remaining() == 0; }
  // Records a failure unless one is already recorded.
  void fail(Error e);

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  // The vector length prefix.
  std::uint32_t varint();
  // n raw bytes as a view into the input.
  BytesView raw(std::size_t n);
  // A length-prefixed byte vector, as a view into the input or as a copy.
  BytesView opaque_view();
  Bytes opaque();
  // A reader over the body of a length-prefixed vector; this reader moves past it.
  Reader vector();
  // Optional presence byte: 0 absent, 1 present.
  bool presence();

  // Fails with "TrailingData" if bytes are left, then reports the first failure.
  [[nodiscard]] Result<void> finish();

 private:
  Reader(BytesView data, std::optional<Error>* error) : data_(data), error_(error) {}
  bool need(std::size_t n);

  BytesView data_;
  std::size_t pos_ = 0;
  std::optional<Error> own_error_;
  std::optional<Error>* error_;
};

// Appends to one buffer. A vector's length prefix is written when it is closed; a vector
// longer than the prefix allows marks the writer failed.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void varint(std::size_t v);
  void raw(BytesView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void opaque(BytesView bytes);

  // Opens a vector whose length is filled in by close_vector(mark).
  [[nodiscard]] std::size_t open_vector();
  void close_vector(std::size_t mark);
  template <typename F>
  void vector(F&& body) {
    auto mark = open_vector();
    body();
    close_vector(mark);
  }

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::size_t size() const { return buf_.size(); }
  [[nodiscard]] BytesView bytes() const { return buf_; }
  // Hands the buffer over, or fails with the too-large text.
  [[nodiscard]] Result<Bytes> finish();

 private:
  Bytes buf_;
  bool ok_ = true;
};

// Composition helpers for any T with read/write overloads.

inline void write(Writer& w, const Bytes& v) { w.opaque(v); }
inline void read(Reader& r, Bytes& v) { v = r.opaque(); }
inline void write(Writer& w, std::uint8_t v) { w.u8(v); }
inline void read(Reader& r, std::uint8_t& v) { v = r.u8(); }
inline void write(Writer& w, std::uint16_t v) { w.u16(v); }
inline void read(Reader& r, std::uint16_t& v) { v = r.u16(); }
inline void write(Writer& w, std::uint32_t v) { w.u32(v); }
inline void read(Reader& r, std::uint32_t& v) { v = r.u32(); }
inline void write(Writer& w, std::uint64_t v) { w.u64(v); }
inline void read(Reader& r, std::uint64_t& v) { v = r.u64(); }

// Writes whichever alternative a variant holds, without a tag.
template <typename... Ts>
void write_alternative(Writer& w, const std::variant<Ts...>& v) {
  std::visit([&](const auto& alt) { write(w, alt); }, v);
}

// Makes alternative `index` current and reads it; an index past the end reads nothing.
template <typename V, std::size_t I = 0>
void read_alternative(Reader& r, V& v, std::size_t index) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      read(r, v.template emplace<I>());
      return;
    }
    read_alternative<V, I + 1>(r, v, index);
  }
}

// Reads a 1-based type tag of width `Tag`, then the alternative it names; a tag outside the
// variant fails the reader with unknown_value.
template <typename Tag, typename V>
void read_tagged_alternative(Reader& r, V& v) {
  Tag type{};
  read(r, type);
  if (r.failed()) return;
  if (type < 1 || static_cast<std::size_t>(type) > std::variant_size_v<V>) {
    r.fail(unknown_value(type));
    return;
  }
  read_alternative(r, v, static_cast<std::size_t>(type) - 1);
}

template <typename T>
void write(Writer& w, const std::vector<T>& items) {
  w.vector([&] {
    for (const auto& item : items) write(w, item);
  });
}

template <typename T>
void read(Reader& r, std::vector<T>& items) {
  items.clear();
  Reader body = r.vector();
  while (body.ok() && !body.empty()) {
    T item{};
    read(body, item);
    items.push_back(std::move(item));
  }
}

template <typename T>
void write(Writer& w, const std::optional<T>& value) {
  w.boolean(value.has_value());
  if (value) write(w, *value);
}

template <typename T>
void read(Reader& r, std::optional<T>& value) {
  value.reset();
  if (r.presence()) {
    T item{};
    read(r, item);
    value = std::move(item);
  }
}

// Encodes one value into a fresh buffer.
template <typename T>
[[nodiscard]] Result<Bytes> encode(const T& value) {
  Writer w;
  write(w, value);
  return w.finish();
}

// Decodes one value that must fill the input exactly.
template <typename T>
[[nodiscard]] Result<T> decode(BytesView bytes) {
  Reader r(bytes);
  T value{};
  read(r, value);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return value;
}

}  // namespace mls
