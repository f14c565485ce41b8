/*
 * Checks the crypto layer against fixed expected outputs and against malformed input: SHA-256 and
 * HMAC, HKDF extract and expand, AEAD seal and open, X25519 key agreement, Ed25519 signing, and
 * the seeded random source. The tests share no state. Each rejection shows up as a returned result
 * that tests false, so refusals are written as EXPECT_FALSE on the call itself.
 */
#include "mls/crypto.h"

#include <gtest/gtest.h>

#include "mls/hex_util.h"

namespace mls {
namespace {

using test::ascii;
using test::hex;
using test::unhex;

TEST(Crypto, HashAndMacKnownAnswers) {
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(ascii("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 incremental;
  // update returns the hasher itself, so calls chain. Feeding "a", then nothing, then "bc" must
  // give the same digest as hashing "abc" in one call, so an empty update must leave the buffered
  // state alone.
  incremental.update(ascii("a")).update({}).update(ascii("bc"));
  EXPECT_EQ(hex(incremental.finish()), hex(sha256(ascii("abc"))));
  EXPECT_EQ(hex(hmac_sha256(ascii("Jefe"), ascii("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than a block is hashed first.
  EXPECT_EQ(hex(hmac_sha256(Bytes(131, 0xaa),
                            ascii("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key must not silently reuse the key of the previous call on this thread.
  const Bytes zero_key(32, 0);
  EXPECT_EQ(hmac_sha256({}, ascii("x")), hmac_sha256(zero_key, ascii("x")));
}

TEST(Crypto, HkdfKnownAnswers) {
  struct Case {
    // All four fields are hex: salt and info are inputs, prk and okm the expected extract and
    // expand outputs. The second case shows that an empty salt and an empty info are accepted.
    std::string salt, info, prk, okm;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both cases share this 22-byte input keying material.
  const Bytes ikm(22, 0x0b);
  for (const auto& c : cases) {
    SecretBytes prk = hkdf_extract(unhex(c.salt), ikm);
    EXPECT_EQ(hex(prk.span()), c.prk);
    // 42 bytes is more than one 32-byte hash block, so expand must chain a second block.
    auto okm = hkdf_expand(prk.span(), unhex(c.info), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(okm->span()), c.okm);
  }
  // HKDF can produce at most 255 hash blocks, so 255 * 32 = 8160 bytes is accepted and 8161 must
  // be refused.
  EXPECT_TRUE(hkdf_expand(Bytes(32, 1), {}, 255 * 32));
  EXPECT_FALSE(hkdf_expand(Bytes(32, 1), {}, 255 * 32 + 1));
}

TEST(Crypto, AeadRoundTripAndTampering) {
  // A 16-byte key and a 12-byte nonce are the sizes aead_seal takes here; the last seal checks
  // show that a 32-byte key and an 8-byte nonce are refused.
  const Bytes key(16, 7), nonce(12, 9), aad = ascii("header");
  const Bytes plaintext = ascii("a secret message");
  auto sealed = aead_seal(key, nonce, aad, plaintext);
  ASSERT_TRUE(sealed);
  // The sealed output is the ciphertext, as long as the plaintext, followed by the tag.
  ASSERT_EQ(sealed->size(), plaintext.size() + kAeadTagLength);
  auto opened = aead_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex(opened->span()), hex(plaintext));

  // Takes its argument by value, so each call flips one bit in a fresh copy and the originals stay
  // intact for the next check.
  auto flipped = [](Bytes b, std::size_t i) {
    b[i] ^= 1;
    return b;
  };
  EXPECT_FALSE(aead_open(key, nonce, aad, flipped(*sealed, 0)));                   // body
  EXPECT_FALSE(aead_open(key, nonce, aad, flipped(*sealed, sealed->size() - 1)));  // tag
  EXPECT_FALSE(aead_open(key, nonce, flipped(aad, 0), *sealed));
  EXPECT_FALSE(aead_open(flipped(key, 0), nonce, aad, *sealed));
  EXPECT_FALSE(aead_open(key, nonce, aad, Bytes(15, 0)));  // shorter than a tag
  EXPECT_FALSE(aead_seal(Bytes(32, 7), nonce, aad, plaintext));
  EXPECT_FALSE(aead_seal(key, Bytes(8, 0), aad, plaintext));

  // Sealing nothing, with no associated data, still yields a tag; opening it gives a present but
  // empty plaintext.
  auto empty = aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  auto empty_opened = aead_open(key, nonce, {}, *empty);
  ASSERT_TRUE(empty_opened);
  EXPECT_TRUE(empty_opened->empty());
}

TEST(Crypto, X25519KnownAnswerAndBadKeys) {
  const Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob_public =
      unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto alice_public = x25519_public_key(alice);
  ASSERT_TRUE(alice_public);
  EXPECT_EQ(hex(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519_shared(alice, bob_public);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(shared->span()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // The overload that takes the caller's own public key must agree with the one that derives it.
  auto with_own = x25519_shared(alice, bob_public, *alice_public);
  ASSERT_TRUE(with_own);
  EXPECT_EQ(hex(with_own->span()), hex(shared->span()));
  EXPECT_FALSE(x25519_shared(alice, Bytes(32, 0)));  // low-order point: all-zero secret
  EXPECT_FALSE(x25519_shared(alice, Bytes(32, 0), *alice_public));
  // Inputs of the wrong length, 31 or 33 bytes, are refused.
  EXPECT_FALSE(x25519_shared(alice, Bytes(31, 1)));
  EXPECT_FALSE(x25519_public_key(Bytes(33, 1)));
}

TEST(Crypto, Ed25519KnownAnswerAndRejections) {
  const Bytes seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = signature_public_key(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so signing the empty message with this seed must reproduce
  // the fixed signature byte for byte.
  auto sig = sign(seed, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify(*pub, {}, *sig));
  EXPECT_FALSE(verify(*pub, ascii("x"), *sig));
  // One flipped bit inside the signature, a signature missing its last byte, and a 31-byte public
  // key must each fail verification; a 31-byte seed can not sign.
  Bytes bad = *sig;
  bad[10] ^= 0x40;
  EXPECT_FALSE(verify(*pub, {}, bad));
  EXPECT_FALSE(verify(*pub, {}, Bytes(sig->begin(), sig->end() - 1)));
  EXPECT_FALSE(verify(Bytes(31, 0), {}, *sig));
  EXPECT_FALSE(sign(Bytes(31, 0), {}));

  // The seeded generator makes the new key pair repeatable, and the round trip shows that its two
  // halves belong together.
  DeterministicRandom random(1);
  auto pair = generate_signature_key_pair(random);
  ASSERT_TRUE(pair);
  auto pair_sig = sign(pair->private_key.span(), ascii("message"));
  ASSERT_TRUE(pair_sig);
  EXPECT_TRUE(verify(pair->public_key, ascii("message"), *pair_sig));
}

TEST(Crypto, DeterministicRandomRepeatsPerSeed) {
  // Equal seeds give equal streams and a different seed gives a different one; a second fill from
  // a continues its stream instead of restarting it.
  DeterministicRandom a(5), b(5), c(6);
  Bytes x(40), y(40), z(40);
  ASSERT_TRUE(a.fill(x));
  ASSERT_TRUE(b.fill(y));
  ASSERT_TRUE(c.fill(z));
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  Bytes next(40);
  ASSERT_TRUE(a.fill(next));
  EXPECT_NE(x, next);
}

}  // namespace
}  // namespace mls
