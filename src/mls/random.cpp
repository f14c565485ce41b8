/*
 * Fills buffers for the two random sources: SystemRandom through RAND_bytes in pieces of at most
 * INT_MAX bytes, as that call takes an int length, and DeterministicRandom from SHA-256 of the
 * big-endian seed and counter.
 */
#include "mls/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "common/byte_order.h"
#include "mls/crypto.h"

namespace mls {

Result<void> SystemRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return fail(ErrorKind::Crypto, "The random generator failed.");
    }
    out = out.subspan(chunk);
  }
  return {};
}

Result<void> DeterministicRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint8_t input[16];
    zandrel::store_be64(input, seed_);
    zandrel::store_be64(input + 8, counter_++);
    const Bytes block = sha256(input);
    // The unused rest of a block is dropped, so fill(10) followed by fill(10) takes the first ten
    // bytes of blocks 0 and 1.
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  return {};
}

}  // namespace mls
