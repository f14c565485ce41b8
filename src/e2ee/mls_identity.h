#pragma once
// The local member's MLS identity: its own random generator and store, its Ed25519 key
// pair and the Basic credential naming the local user.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <vector>

#include "common/secret_bytes.h"
#include "e2ee/e2ee_error.h"
#include "mls/clock.h"
#include "mls/credential.h"
#include "mls/crypto.h"
#include "mls/key_package.h"
#include "mls/random.h"

namespace zandrel::e2ee {

inline constexpr std::uint16_t ED25519_SCHEME = 0x0807;
// Key package and founder leaf lifetime, relative to the wall clock.
inline constexpr std::uint64_t LIFETIME_BEFORE = 3600;
inline constexpr std::uint64_t LIFETIME_AFTER = 7'257'600;

// A key package this member published, with the private keys a Welcome to it needs.
struct StoredKeyPackage {
  mls::KeyPackage key_package;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
};

// What the member keeps for the MLS library: nothing of it leaves memory.
struct MlsProvider {
  std::unique_ptr<mls::Random> random;
  // By KeyPackageRef, so the Welcome that names one finds it.
  std::map<std::vector<std::uint8_t>, StoredKeyPackage> key_packages;
};

struct SignatureKeys {
  SecretBytes private_key;  // Ed25519 seed, 32 bytes
  std::vector<std::uint8_t> public_key;
  std::uint16_t scheme = ED25519_SCHEME;
};

struct MlsIdentity {
  MlsIdentity() = default;
  MlsIdentity(MlsIdentity&&) noexcept = default;
  MlsIdentity& operator=(MlsIdentity&&) noexcept = default;
  // Goes through drop_mls_identity, so a pending identity that is replaced or discarded is
  // released in the same order as one inside a session.
  ~MlsIdentity();

  MlsProvider provider;
  SignatureKeys signature_keys;
  mls::Credential credential;
  std::vector<std::uint8_t> signature_key;  // copy of the public key for the leaf
};

// A user id as credential identity bytes: decimal ASCII digits, no sign, no leading zeros.
[[nodiscard]] std::vector<std::uint8_t> decimal_user_id(std::uint64_t user);

// A fresh identity for `identity` (the decimal user id) with keys from the system's random
// source. Fails only if that source fails.
[[nodiscard]] std::expected<MlsIdentity, E2eeError> new_member_identity(
    std::vector<std::uint8_t> identity);
// The same with an injected generator, which the identity keeps for its later keys.
[[nodiscard]] std::expected<MlsIdentity, E2eeError> new_member_identity(
    std::vector<std::uint8_t> identity, std::unique_ptr<mls::Random> random);

// The leaf capabilities every member announces.
[[nodiscard]] mls::Capabilities member_capabilities();
// not_before = now - 3600 (not below 0), not_after = now + 7,257,600.
[[nodiscard]] mls::Lifetime member_lifetime(std::uint64_t now);

// Builds and signs a new KeyPackage, keeps it with its private keys in the identity's
// store and returns its encoding (not wrapped in an MLSMessage).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, E2eeError> build_key_package(
    MlsIdentity& identity);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, E2eeError> build_key_package(
    MlsIdentity& identity, const mls::Clock& clock);

// Releases the store with every entry, then the private key (wiped), the public key, the
// credential's identity bytes and the second public key copy.
void drop_mls_identity(MlsIdentity& identity);

}  // namespace zandrel::e2ee
