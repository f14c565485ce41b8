/*
 * Checks the labeled crypto helpers. Signatures, HPKE encryption, secret derivation and references
 * are bound to a label and, where given, a context, and a mismatch in either is refused. The batch
 * check returns the index of the first failing signature, or nothing, for any thread count.
 */
#include "mls/crypto_labeled.h"

#include <gtest/gtest.h>

#include "mls/hex_util.h"

namespace mls {
namespace {

using test::ascii;

// A signature or ciphertext made under one label or context must not be accepted under
// another: that separation is the point of the labels.
TEST(CryptoLabeled, LabelsAndContextsSeparate) {
  // A seeded random source gives the same keys on every run.
  DeterministicRandom random(7);
  auto signer = generate_signature_key_pair(random);
  ASSERT_TRUE(signer);
  auto sig = sign_with_label(signer->private_key.span(), "LeafNodeTBS", ascii("content"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_with_label(signer->public_key, "LeafNodeTBS", ascii("content"), *sig));
  EXPECT_FALSE(verify_with_label(signer->public_key, "KeyPackageTBS", ascii("content"), *sig));
  // A labeled signature does not verify as a plain signature over the same content.
  EXPECT_FALSE(verify(signer->public_key, ascii("content"), *sig));

  auto recipient = generate_hpke_key_pair(random);
  ASSERT_TRUE(recipient);
  auto sealed = encrypt_with_label(recipient->public_key, "UpdatePathNode", ascii("ctx"),
                                   ascii("path secret"), random);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(decrypt_with_label(recipient->private_key.span(), "UpdatePathNode", ascii("ctx"),
                                 sealed->kem_output, sealed->ciphertext));
  EXPECT_FALSE(decrypt_with_label(recipient->private_key.span(), "Welcome", ascii("ctx"),
                                  sealed->kem_output, sealed->ciphertext));
  // One changed byte of the context is enough to fail.
  EXPECT_FALSE(decrypt_with_label(recipient->private_key.span(), "UpdatePathNode", ascii("ctY"),
                                  sealed->kem_output, sealed->ciphertext));

  const Bytes secret(32, 3);
  EXPECT_FALSE(derive_secret(secret, "a") == derive_secret(secret, "b"));
  // 255 * 32 = 8160 bytes is the longest output accepted; 8161 and 65536 are refused.
  EXPECT_TRUE(expand_with_label(secret, "x", {}, 255 * 32));
  EXPECT_FALSE(expand_with_label(secret, "x", {}, 255 * 32 + 1));
  EXPECT_FALSE(expand_with_label(secret, "x", {}, 0x10000));
  EXPECT_NE(make_key_package_ref(ascii("kp")), make_proposal_ref(ascii("kp")));
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// Batches big enough to be split over threads still report the first bad signature.
TEST(CryptoLabeled, BatchVerificationFindsTheFirstBadSignature) {
  DeterministicRandom random(9);
  auto signer = generate_signature_key_pair(random);
  ASSERT_TRUE(signer);
  std::vector<Bytes> contents, signatures;
  for (int i = 0; i < 200; ++i) {
    contents.push_back(Bytes{static_cast<std::uint8_t>(i), 1, 2});
    signatures.push_back(*sign_with_label(signer->private_key.span(), "LeafNodeTBS", contents.back()));
  }
  // Captures by reference and rebuilds the list on each call, so the changes to signatures below
  // are seen.
  auto checks = [&] {
    std::vector<SignatureCheck> out;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      out.push_back({signer->public_key, contents[i], signatures[i]});
    }
    return out;
  };
  for (unsigned threads : {1u, 4u}) {
    EXPECT_FALSE(verify_all_with_label("LeafNodeTBS", checks(), threads));
    // Under the wrong label every check fails, so the first failure is index 0.
    EXPECT_EQ(verify_all_with_label("KeyPackageTBS", checks(), threads), std::size_t{0});
  }
  // Flipping one bit each breaks two signatures, and the result is the lower index at either
  // thread count.
  signatures[150][0] ^= 1;
  signatures[170][0] ^= 1;
  EXPECT_EQ(verify_all_with_label("LeafNodeTBS", checks(), 4), std::size_t{150});
  EXPECT_EQ(verify_all_with_label("LeafNodeTBS", checks(), 1), std::size_t{150});
  // An empty batch has no failure.
  EXPECT_FALSE(verify_all_with_label("LeafNodeTBS", {}, 4));
}

}  // namespace
}  // namespace mls
