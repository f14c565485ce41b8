#pragma once
// Owning byte buffer for key material: move-only, wiped over its whole capacity before
// the memory is released or reused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zandrel {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  // An explicit copy, so that duplicating a secret is always visible at the call site.
  [[nodiscard]] SecretBytes clone() const { return SecretBytes(span()); }

  // Replaces the contents; the old buffer is wiped first.
  void assign(std::span<const std::uint8_t> bytes);
  // Wipes and empties the buffer, releasing its memory.
  void clear();

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::span<std::uint8_t> span() { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  // Constant-time comparison of contents.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zandrel
