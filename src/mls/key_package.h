#pragma once
// KeyPackage: a signed offer to join groups, with the init key Welcomes are encrypted to.

#include <cstdint>

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/leaf_node.h"

namespace mls {

inline constexpr std::uint16_t kProtocolVersionMls10 = 1;
inline constexpr std::uint16_t kCipherSuite = 1;  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519

struct KeyPackage {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

void write(Writer& w, const KeyPackage& v);
void read(Reader& r, KeyPackage& v);
// The content the key package signature covers. A package too large to encode gives
// empty bytes.
Bytes key_package_tbs(const KeyPackage& v);

// The checks a key package must pass before it is added to a group: protocol version and
// cipher suite, a key-package leaf whose lifetime holds `now`, both signatures, distinct
// init and encryption keys, and extensions the leaf supports and key packages may carry.
[[nodiscard]] Result<void> validate_key_package(const KeyPackage& key_package, std::uint64_t now);

}  // namespace mls
