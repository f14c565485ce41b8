// The member identity and the key packages it publishes.

#include <gtest/gtest.h>

#include <string>

#include "e2ee/mls_identity.h"
#include "mls/codec.h"
#include "mls/crypto_labeled.h"
#include "mls/hpke.h"

namespace zandrel::e2ee {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each character into one byte, for comparing against decimal user ids.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(MlsIdentity, DecimalUserIds) {
  // The user id is the number in ASCII decimal: 0 gives 0x30, 42 gives 0x34 0x32, and the largest
  // 64-bit value gives all twenty digits.
  EXPECT_EQ(decimal_user_id(0), Bytes{0x30});
  EXPECT_EQ(decimal_user_id(42), (Bytes{0x34, 0x32}));
  EXPECT_EQ(decimal_user_id(18446744073709551615u), text("18446744073709551615"));
}

TEST(MlsIdentity, FreshKeysSameCredential) {
  // Two identities for the same user share an equal credential but get separate signing key pairs.
  auto a = new_member_identity(decimal_user_id(42));
  auto b = new_member_identity(decimal_user_id(42));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->credential, b->credential);
  EXPECT_EQ(a->credential.identity, text("42"));
  EXPECT_EQ(a->credential.credential_type, mls::CredentialType::basic);
  EXPECT_NE(a->signature_keys.public_key, b->signature_keys.public_key);
  EXPECT_FALSE(a->signature_keys.private_key == b->signature_keys.private_key);
  // signature_key holds the same public key as signature_keys.
  EXPECT_EQ(a->signature_key, a->signature_keys.public_key);
  EXPECT_EQ(a->signature_keys.scheme, 0x0807);
  // The key pair belongs together.
  auto pub = mls::signature_public_key(a->signature_keys.private_key.span());
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, a->signature_key);
}

TEST(MlsIdentity, KeyPackageContentsAndSignatures) {
  auto id = new_member_identity(decimal_user_id(7));
  ASSERT_TRUE(id);
  const std::uint64_t now = 1'700'000'000;
  const mls::FixedClock clock(now);
  auto bytes = build_key_package(*id, clock);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 4u);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x01}));
  // Decoding must consume every byte, so a successful decode also shows nothing follows the
  // package.
  auto kp = mls::decode<mls::KeyPackage>(*bytes);  // refuses bytes left over
  ASSERT_TRUE(kp) << kp.error().display();

  const mls::LeafNode& leaf = kp->leaf_node;
  // The lifetime starts an hour before now and ends 7,257,600 seconds (84 days) after it.
  EXPECT_EQ(leaf.lifetime.not_before, now - 3600);
  EXPECT_EQ(leaf.lifetime.not_after, now + 7'257'600);
  EXPECT_EQ(leaf.capabilities.versions, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(leaf.capabilities.cipher_suites, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_TRUE(leaf.capabilities.extensions.empty());
  EXPECT_TRUE(leaf.capabilities.proposals.empty());
  EXPECT_EQ(leaf.capabilities.credentials, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(leaf.leaf_node_source, mls::LeafNodeSource::key_package);
  EXPECT_EQ(leaf.credential.identity, text("7"));
  EXPECT_EQ(leaf.signature_key, id->signature_key);
  EXPECT_TRUE(leaf.extensions.empty());
  EXPECT_TRUE(kp->extensions.empty());
  // Both signatures verify under the identity's public key: the leaf's over its to-be-signed form
  // built with {} and 0, and the package's over its own.
  EXPECT_TRUE(mls::verify_with_label(id->signature_key, "LeafNodeTBS",
                                     mls::leaf_node_tbs(leaf, {}, 0), leaf.signature));
  EXPECT_TRUE(mls::verify_with_label(id->signature_key, "KeyPackageTBS",
                                     mls::key_package_tbs(*kp), kp->signature));

  // The store holds it under its reference, with private keys matching the public ones.
  const auto stored = id->provider.key_packages.find(mls::make_key_package_ref(*bytes));
  // The store is keyed by the reference computed from the encoded bytes. Its private init and
  // encryption keys must yield the package's public keys.
  ASSERT_NE(stored, id->provider.key_packages.end());
  EXPECT_EQ(stored->second.key_package, *kp);
  auto init_pub = mls::x25519_public_key(stored->second.init_private_key.span());
  auto enc_pub = mls::x25519_public_key(stored->second.encryption_private_key.span());
  ASSERT_TRUE(init_pub && enc_pub);
  EXPECT_EQ(*init_pub, kp->init_key);
  EXPECT_EQ(*enc_pub, leaf.encryption_key);
}

TEST(MlsIdentity, EachKeyPackageIsNewAndKept) {
  auto id = new_member_identity(decimal_user_id(1));
  ASSERT_TRUE(id);
  auto first = build_key_package(*id);
  auto second = build_key_package(*id);
  ASSERT_TRUE(first && second);
  auto a = mls::decode<mls::KeyPackage>(*first);
  auto b = mls::decode<mls::KeyPackage>(*second);
  ASSERT_TRUE(a && b);
  // Each build draws new init and encryption keys, and both packages stay in the store.
  EXPECT_NE(a->init_key, b->init_key);
  EXPECT_NE(a->leaf_node.encryption_key, b->leaf_node.encryption_key);
  EXPECT_EQ(id->provider.key_packages.size(), 2u);

  // An early wall clock does not wrap the start of the lifetime.
  EXPECT_EQ(member_lifetime(100).not_before, 0u);

  // With a signature scheme that does not match the cipher suite, the build fails and the store
  // keeps its two packages.
  id->signature_keys.scheme = 0x0403;
  EXPECT_EQ(build_key_package(*id).error(),
            E2eeError::mls("The ciphersuite does not match the signature scheme."));
  EXPECT_EQ(id->provider.key_packages.size(), 2u);

  // drop_mls_identity empties the package store, the private signing key and the credential's
  // identity.
  drop_mls_identity(*id);
  EXPECT_TRUE(id->provider.key_packages.empty());
  EXPECT_TRUE(id->signature_keys.private_key.empty());
  EXPECT_TRUE(id->credential.identity.empty());
}

}  // namespace
}  // namespace zandrel::e2ee
