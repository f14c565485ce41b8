#pragma once
// Source of randomness for key generation and nonces. The library never calls the
// operating system's generator directly, so tests can make every output reproducible.

#include <cstdint>
#include <span>

#include "mls/error.h"

namespace mls {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` completely, or fails without promising anything about its contents.
  [[nodiscard]] virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

// OpenSSL's DRBG, seeded from the operating system.
class SystemRandom final : public Random {
 public:
  [[nodiscard]] Result<void> fill(std::span<std::uint8_t> out) override;
};

// Reproducible stream for tests: SHA-256(seed || counter) blocks. Not for production.
class DeterministicRandom final : public Random {
 public:
  explicit DeterministicRandom(std::uint64_t seed) : seed_(seed) {}
  [[nodiscard]] Result<void> fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
};

}  // namespace mls
