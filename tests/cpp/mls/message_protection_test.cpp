/*
 * Tests private and public message protection. A Fixture holds a group context, a signing key pair
 * from a seeded random source, a sender-data secret and a FixedKeys source, and commit_content
 * signs a commit from member 2. The private test seals, opens, verifies the signature and then
 * tampers with each bound field. The padding test builds a plaintext by hand with a non-zero
 * padding byte, seals it under the same keys, and expects a decoding error. The public test checks
 * the membership tag and shows that the signature binds the context and the wire format.
 */
#include "mls/message_protection.h"

#include "mls/crypto_labeled.h"

#include <gtest/gtest.h>

namespace mls {
namespace {

// Hands out a fixed key per (leaf, ratchet, generation), so that sealing and opening meet.
class FixedKeys final : public MessageKeySource {
 public:
  // One counter serves every leaf and both ratchets, so successive calls return generations 0, 1,
  // 2 and so on whichever leaf asks.
  Result<RatchetKey> next_key(std::uint32_t leaf, bool handshake) override {
    return key_for(leaf, handshake, next_generation_++);
  }
  Result<RatchetKey> key_for(std::uint32_t leaf, bool handshake, std::uint32_t generation) override {
    // Only leaves 0 to 3 have keys; any higher index fails.
    if (leaf > 3) return fail(ErrorKind::Validation, "no such leaf");
    // Each key byte is leaf * 2 plus 1 for handshake, e.g. leaf 2 handshake gives 5. The first
    // byte then holds the generation, truncated to 8 bits. The same triple always gives the same
    // key, so unprotect finds the key the sealer used.
    Bytes key(kAeadKeyLength, static_cast<std::uint8_t>(leaf * 2 + (handshake ? 1 : 0)));
    key[0] = static_cast<std::uint8_t>(generation);
    return RatchetKey{generation, SecretBytes(key), SecretBytes(Bytes(kAeadNonceLength, 9))};
  }

 private:
  std::uint32_t next_generation_ = 0;
};

struct Fixture {
  GroupContext context;
  SignatureKeyPair signer;
  Bytes sender_data_secret = Bytes(kHashLength, 0x42);
  DeterministicRandom random{7};
  FixedKeys keys;

  Fixture() {
    context.group_id = {1, 2, 3};
    context.epoch = 5;
    context.tree_hash = Bytes(32, 1);
    context.confirmed_transcript_hash = Bytes(32, 2);
    signer = *generate_signature_key_pair(random);
  }

  // A non-zero path_bytes adds an UpdatePath whose encryption key is that many bytes long, which
  // makes the plaintext larger. The confirmation tag is set after signing, and verify_content
  // still succeeds below, so the signature does not cover the tag.
  AuthenticatedContent commit_content(WireFormat wf, std::size_t path_bytes = 0) {
    FramedContent c;
    c.group_id = context.group_id;
    c.epoch = context.epoch;
    c.sender = Sender::member(2);
    c.authenticated_data = {0xaa};
    Commit commit;
    commit.proposals.push_back(ProposalOrRef{Proposal{Remove{1}}});
    if (path_bytes) {
      commit.path = UpdatePath{};
      commit.path->leaf_node.encryption_key = Bytes(path_bytes, 3);
    }
    c.content = commit;
    auto signed_content = sign_content(wf, c, context, signer.private_key.span());
    signed_content->auth.confirmation_tag = Bytes(32, 4);
    return *signed_content;
  }
};

TEST(MessageProtection, PrivateRoundTripAndTampering) {
  Fixture f;
  auto content = f.commit_content(WireFormat::mls_private_message, 1024);
  // The 1024-byte path makes the ciphertext long, so the tail flip below lands well past the
  // sample the sender data key is drawn from.
  auto sealed = protect_private(content, f.sender_data_secret, f.keys, f.random);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(sealed->content_type, ContentType::commit);

  auto opened = unprotect_private(*sealed, f.sender_data_secret, f.keys);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  // The whole authenticated content must come back unchanged, including the signature and the
  // confirmation tag.
  EXPECT_EQ(*opened, content);
  EXPECT_TRUE(verify_content(*opened, f.context, f.signer.public_key));

  // Any change to the header fields that are bound as associated data, or to either
  // ciphertext, makes opening fail.
  const struct {
    const char* name;
    void (*mutate)(PrivateMessage&);
  } cases[] = {
      {"epoch", [](PrivateMessage& m) { m.epoch += 1; }},
      {"group id", [](PrivateMessage& m) { m.group_id.push_back(0); }},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data[0] ^= 1; }},
      {"sender data", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }},
      {"ciphertext tail", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case mutates its own copy of the sealed message.
    PrivateMessage m = *sealed;
    c.mutate(m);
    auto r = unprotect_private(m, f.sender_data_secret, f.keys);
    ASSERT_FALSE(r.has_value());
    // Every tampering gives the same generic text, so the error does not reveal which field was
    // altered.
    EXPECT_EQ(r.error().display(), "Could not decrypt the message.");
  }
}

TEST(MessageProtection, NonZeroPaddingIsRefused) {
  Fixture f;
  auto content = f.commit_content(WireFormat::mls_private_message);
  auto padded = protect_private(content, f.sender_data_secret, f.keys, f.random, 3);
  ASSERT_TRUE(padded.has_value());
  // The padded message must still open to the original content, so padding made of zero bytes is
  // stripped.
  auto opened = unprotect_private(*padded, f.sender_data_secret, f.keys);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, content);

  // Re-seal a plaintext whose padding holds a one, with the same keys.
  Writer plain;
  // The hand-built plaintext is the content body, then the auth data for a commit, then the two
  // padding bytes 0 and 1.
  write_content_body(plain, content.content);
  write(plain, content.auth, ContentType::commit);
  plain.raw(Bytes{0, 1});
  // Opening the sender data yields the generation and reuse guard, which are needed to rebuild the
  // exact content key and nonce.
  auto sd = open_sender_data(*padded, f.sender_data_secret);
  ASSERT_TRUE(sd.has_value());
  // Leaf 2 with the handshake ratchet matches the sender of the commit, so this is the key
  // protect_private drew.
  auto key = f.keys.key_for(2, true, sd->generation);
  // Only the first four nonce bytes are XORed with the reuse guard, as on sealing.
  for (std::size_t i = 0; i < 4; ++i) key->nonce[i] ^= sd->reuse_guard[i];
  Writer aad;
  aad.opaque(padded->group_id);
  aad.u64(padded->epoch);
  // Content-type byte 3 sits between the epoch and the authenticated data, matching the fields the
  // first test showed are bound.
  aad.u8(3);
  aad.opaque(padded->authenticated_data);
  PrivateMessage bad = *padded;
  bad.ciphertext = *aead_seal(key->key.span(), key->nonce.span(), aad.bytes(), plain.bytes());
  // The sender data key depends on the ciphertext sample, so seal the sender data again.
  bad.encrypted_sender_data.clear();
  auto resealed = [&] {
    // The sample is the first kHashLength bytes of the ciphertext, so the new ciphertext must be
    // at least that long.
    Bytes sample(bad.ciphertext.begin(), bad.ciphertext.begin() + kHashLength);
    auto k = expand_with_label(f.sender_data_secret, "key", sample, kAeadKeyLength);
    auto n = expand_with_label(f.sender_data_secret, "nonce", sample, kAeadNonceLength);
    Writer sd_aad;
    sd_aad.opaque(bad.group_id);
    sd_aad.u64(bad.epoch);
    sd_aad.u8(3);
    // The sender-data AAD holds the group id, epoch and content type but not the authenticated
    // data.
    return *aead_seal(k->span(), n->span(), sd_aad.bytes(), *encode(*sd));
  }();
  bad.encrypted_sender_data = resealed;
  auto r = unprotect_private(bad, f.sender_data_secret, f.keys);
  ASSERT_FALSE(r.has_value());
  // A decoding error rather than a decryption failure shows that both layers decrypted and only
  // the padding check refused the message.
  EXPECT_EQ(r.error().display(), "DecodingError(\"padding of a PrivateMessage is not zero\")");
}

TEST(MessageProtection, PublicMembershipTagAndSignature) {
  Fixture f;
  auto content = f.commit_content(WireFormat::mls_public_message);
  const Bytes membership_key(kHashLength, 0x11);
  auto message = protect_public(content, f.context, membership_key);
  EXPECT_EQ(message.membership_tag.size(), kHashLength);

  auto opened = unprotect_public(message, f.context, membership_key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(verify_content(*opened, f.context, f.signer.public_key));

  // A key that differs in every byte must fail the tag check before any content is returned.
  auto wrong_key = unprotect_public(message, f.context, Bytes(kHashLength, 0x12));
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().display(), "The membership tag is not valid.");

  // The signature binds the group context and the wire format.
  GroupContext other = f.context;
  other.epoch += 1;
  // Changing only the epoch of the context is enough to make the signature fail.
  EXPECT_FALSE(verify_content(*opened, other, f.signer.public_key));
  AuthenticatedContent as_private = *opened;
  // The same content relabelled with the private wire format fails, so the wire format is covered
  // by the signature.
  as_private.wire_format = WireFormat::mls_private_message;
  EXPECT_FALSE(verify_content(as_private, f.context, f.signer.public_key));
}

}  // namespace
}  // namespace mls
