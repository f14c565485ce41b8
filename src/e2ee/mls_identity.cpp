/*
 * Creates the local member's signing identity, publishes key packages from it and releases it.
 * new_member_identity fills the identity with an Ed25519 key pair and a Basic credential.
 * build_key_package then draws fresh HPKE keys from the identity's own generator and signs the
 * leaf and then the package with the identity's private key. It files the private halves under the
 * package's reference so that group_join can find them. drop_mls_identity is the release step
 * shared by this destructor and MlsSession's.
 */
#include "e2ee/mls_identity.h"

#include <string>
#include <utility>

#include "mls/crypto_labeled.h"
#include "mls/hpke.h"

namespace zandrel::e2ee {

std::vector<std::uint8_t> decimal_user_id(std::uint64_t user) {
  // For example, user 42 becomes the two bytes '4' and '2'.
  const std::string digits = std::to_string(user);
  return std::vector<std::uint8_t>(digits.begin(), digits.end());
}

std::expected<MlsIdentity, E2eeError> new_member_identity(std::vector<std::uint8_t> identity) {
  return new_member_identity(std::move(identity), std::make_unique<mls::SystemRandom>());
}

std::expected<MlsIdentity, E2eeError> new_member_identity(std::vector<std::uint8_t> identity,
                                                          std::unique_ptr<mls::Random> random) {
  auto pair = mls::generate_signature_key_pair(*random);
  if (!pair) return std::unexpected(E2eeError(pair.error()));
  MlsIdentity id;
  id.provider.random = std::move(random);
  // The public key is copied here before the next line moves it into signature_keys; in the other
  // order, this line would copy a moved-from vector.
  id.signature_key = pair->public_key;
  id.signature_keys = SignatureKeys{std::move(pair->private_key), std::move(pair->public_key),
                                    ED25519_SCHEME};
  id.credential = mls::Credential::basic(std::move(identity));
  return id;
}

mls::Capabilities member_capabilities() {
  return mls::Capabilities{{mls::kProtocolVersionMls10}, {0x0001, 0x0002, 0x0003}, {}, {}, {0x0001}};
}

mls::Lifetime member_lifetime(std::uint64_t now) {
  // For now 1000, not_before is 0 because now is not above 3600, and not_after is 7,258,600; for
  // now 10,000 they are 6,400 and 7,267,600.
  return mls::Lifetime{now > LIFETIME_BEFORE ? now - LIFETIME_BEFORE : 0, now + LIFETIME_AFTER};
}

std::expected<std::vector<std::uint8_t>, E2eeError> build_key_package(MlsIdentity& identity) {
  return build_key_package(identity, mls::SystemClock{});
}

std::expected<std::vector<std::uint8_t>, E2eeError> build_key_package(MlsIdentity& identity,
                                                                      const mls::Clock& clock) {
  const mls::Lifetime lifetime = member_lifetime(clock.now());
  // The scheme is checked before key generation, so a mismatched identity consumes no randomness.
  if (identity.signature_keys.scheme != ED25519_SCHEME) {
    return std::unexpected(E2eeError::mls("The ciphersuite does not match the signature scheme."));
  }
  auto init = mls::generate_hpke_key_pair(*identity.provider.random);
  if (!init) return std::unexpected(E2eeError(init.error()));
  auto encryption = mls::generate_hpke_key_pair(*identity.provider.random);
  if (!encryption) return std::unexpected(E2eeError(encryption.error()));

  mls::KeyPackage kp;
  kp.init_key = init->public_key;
  mls::LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = encryption->public_key;
  leaf.signature_key = identity.signature_key;
  leaf.credential = identity.credential;
  leaf.capabilities = member_capabilities();
  leaf.leaf_node_source = mls::LeafNodeSource::key_package;
  leaf.lifetime = lifetime;
  const auto& private_key = identity.signature_keys.private_key.span();
  auto leaf_signature =
      mls::sign_with_label(private_key, "LeafNodeTBS", mls::leaf_node_tbs(leaf, {}, 0));
  if (!leaf_signature) return std::unexpected(E2eeError(leaf_signature.error()));
  // The leaf signature is stored before the package is signed, so the KeyPackageTBS is built from
  // the already signed leaf.
  leaf.signature = std::move(*leaf_signature);
  auto signature = mls::sign_with_label(private_key, "KeyPackageTBS", mls::key_package_tbs(kp));
  if (!signature) return std::unexpected(E2eeError(signature.error()));
  kp.signature = std::move(*signature);

  auto encoded = mls::encode(kp);
  if (!encoded) return std::unexpected(E2eeError(encoded.error()));
  // Entries are keyed by the reference of the encoded bytes, and a package with the same reference
  // replaces the stored one.
  identity.provider.key_packages.insert_or_assign(
      mls::make_key_package_ref(*encoded),
      StoredKeyPackage{std::move(kp), std::move(init->private_key),
                       std::move(encryption->private_key)});
  return std::move(*encoded);
}

MlsIdentity::~MlsIdentity() { drop_mls_identity(*this); }

void drop_mls_identity(MlsIdentity& identity) {
  identity.provider.key_packages.clear();
  identity.provider.random.reset();
  identity.signature_keys.private_key.clear();
  identity.signature_keys.public_key.clear();
  identity.credential.identity.clear();
  identity.signature_key.clear();
}

}  // namespace zandrel::e2ee
