/*
 * Keeps key bytes in a vector and overwrites its whole capacity before any point where the memory
 * could be freed or refilled.
 */
#include "common/secret_bytes.h"

#include <openssl/crypto.h>

namespace zandrel {

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // The moved-from vector is emptied so that its destructor's wipe covers no live data.
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old contents are wiped before the move frees their buffer.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::assign(std::span<const std::uint8_t> bytes) {
  // Wiping first matters when `assign` reallocates, because the old buffer is freed without a
  // wipe.
  wipe();
  bytes_.assign(bytes.begin(), bytes.end());
}

void SecretBytes::clear() {
  wipe();
  // Swapping with an empty vector gives the memory back; `clear()` alone would keep the capacity.
  std::vector<std::uint8_t>().swap(bytes_);
}

void SecretBytes::wipe() {
  if (bytes_.capacity() != 0) {
    // Covers the whole capacity, since bytes past size() may hold earlier contents.
    OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
  }
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  // A size difference returns early; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zandrel
