/*
 * Checks HPKE in base mode against fixed known-answer values, then checks single-shot seal and
 * open. The first test derives the recipient key pair from a seed and sets up the sender with a
 * fixed ephemeral seed, so the enc value and ciphertext match the expected hex. It then opens on a
 * receiver context, seals a second message, and compares exported secrets. The second test draws
 * keys from a seeded random source and expects hpke_open to refuse any mismatch in key, info, aad
 * or KEM output, and hpke_seal to refuse a short public key.
 */
#include "mls/hpke.h"

#include <gtest/gtest.h>

#include "mls/hex_util.h"

namespace mls {
namespace {

using test::ascii;
using test::hex;
using test::unhex;

// Published known-answer values for this suite in base mode.
TEST(Hpke, BaseModeKnownAnswer) {
  const Bytes info = unhex("4f6465206f6e2061204772656369616e2055726e");
  // Deriving from a fixed seed makes both halves of the key pair reproducible, so each can be
  // compared to a fixed string.
  auto recipient =
      derive_hpke_key_pair(unhex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
  ASSERT_TRUE(recipient);
  EXPECT_EQ(hex(recipient->private_key.span()),
            "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  EXPECT_EQ(hex(recipient->public_key),
            "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");

  // The derandomised setup takes the ephemeral seed as an argument instead of drawing one, which
  // is what makes enc and the ciphertext below fixed.
  auto sender = setup_base_s_derand(
      recipient->public_key, info,
      unhex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  ASSERT_TRUE(sender);
  EXPECT_EQ(hex(sender->enc), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  const Bytes pt = unhex("4265617574792069732074727574682c20747275746820626561757479");
  auto ct = sender->context.seal(unhex("436f756e742d30"), pt);
  ASSERT_TRUE(ct);
  EXPECT_EQ(hex(*ct),
            "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e1"
            "3c512a");

  // The receiver builds its context from enc and the private key alone, so opening succeeds only
  // if both sides derive the same key schedule.
  auto receiver = setup_base_r(sender->enc, recipient->private_key.span(), info);
  ASSERT_TRUE(receiver);
  auto opened = receiver->open(unhex("436f756e742d30"), *ct);
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex(opened->span()), hex(pt));
  // The second message uses the next nonce on both sides.
  auto ct1 = sender->context.seal(unhex("436f756e742d31"), pt);
  ASSERT_TRUE(ct1);
  // After one successful open the receiver expects the second sequence number, so a ciphertext
  // sealed under the first does not authenticate.
  EXPECT_FALSE(receiver->open(unhex("436f756e742d31"), *ct));  // replayed first message
  EXPECT_TRUE(receiver->open(unhex("436f756e742d31"), *ct1));  // failure did not advance
  // Both contexts export with the same label and length of 32 bytes, so the outputs match only if
  // they share the exporter secret.
  auto exported_s = sender->context.export_secret(ascii("ctx"), 32);
  auto exported_r = receiver->export_secret(ascii("ctx"), 32);
  ASSERT_TRUE(exported_s && exported_r);
  EXPECT_EQ(hex(exported_s->span()), hex(exported_r->span()));
}

TEST(Hpke, SingleShotRefusesWrongInputs) {
  // The fixed seed makes every key pair and seal below reproducible between runs; the two pairs
  // come from successive draws.
  DeterministicRandom random(3);
  auto recipient = generate_hpke_key_pair(random);
  auto other = generate_hpke_key_pair(random);
  ASSERT_TRUE(recipient && other);
  const Bytes secret(32, 0x5a), info = ascii("info"), aad = ascii("aad");
  auto sealed = hpke_seal(recipient->public_key, info, aad, secret, random);
  ASSERT_TRUE(sealed);
  auto opened =
      hpke_open(sealed->kem_output, recipient->private_key.span(), info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex(opened->span()), hex(secret));

  // A different recipient's private key yields a different shared secret, so the AEAD open fails.
  EXPECT_FALSE(hpke_open(sealed->kem_output, other->private_key.span(), info, aad,
                         sealed->ciphertext));
  // The recipient's public key may be handed in instead of recomputed; it must be its own.
  auto with_public = hpke_open(sealed->kem_output, recipient->private_key.span(), info, aad,
                               sealed->ciphertext, recipient->public_key);
  ASSERT_TRUE(with_public);
  EXPECT_EQ(hex(with_public->span()), hex(secret));
  EXPECT_FALSE(hpke_open(sealed->kem_output, recipient->private_key.span(), info, aad,
                         sealed->ciphertext, other->public_key));
  EXPECT_FALSE(hpke_open(sealed->kem_output, recipient->private_key.span(), ascii("other"), aad,
                         sealed->ciphertext));
  EXPECT_FALSE(hpke_open(sealed->kem_output, recipient->private_key.span(), info, ascii("x"),
                         sealed->ciphertext));
  EXPECT_FALSE(hpke_open(Bytes(32, 0), recipient->private_key.span(), info, aad,
                         sealed->ciphertext));
  // A public key of 31 bytes, one short of the generated keys, is refused before anything is
  // sealed.
  EXPECT_FALSE(hpke_seal(Bytes(31, 1), info, aad, secret, random));
}

}  // namespace
}  // namespace mls
