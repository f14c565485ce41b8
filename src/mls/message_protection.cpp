/*
 * Seals and opens MLS content. Signing and the membership tag both start from framed_content_tbs,
 * and the tag is a MAC over that plus the encoded auth data. A private message is encrypted in two
 * layers: the content under a per-sender ratchet key whose nonce is XORed with a random reuse
 * guard, then the sender data under a key derived from the sender data secret and a sample of the
 * content ciphertext. Opening runs the other way: sender data first, since it selects the ratchet
 * key, then the content, then a check that any trailing padding is zero.
 */
#include "mls/message_protection.h"

#include <algorithm>

#include "mls/crypto_labeled.h"

namespace mls {

namespace {

Error message_decryption_failed() {
  return Error(ErrorKind::Crypto, "Could not decrypt the message.");
}

// Every content type except application uses the handshake ratchet.
bool is_handshake(ContentType type) { return type != ContentType::application; }

Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w(m.group_id.size() + 16);
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  return Bytes(w.bytes().begin(), w.bytes().end());
}

// Repeats the sender-data AAD fields and adds authenticated_data, so changing any outer header
// field makes the content AEAD fail to open.
Bytes content_aad(const PrivateMessage& m) {
  Writer w(m.group_id.size() + m.authenticated_data.size() + 24);
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  w.opaque(m.authenticated_data);
  return Bytes(w.bytes().begin(), w.bytes().end());
}

struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};

Result<SenderDataKey> sender_data_key(BytesView sender_data_secret, BytesView ciphertext) {
  // The sample is the first kHashLength bytes of the ciphertext, or all of it when shorter.
  // Because the sender data key depends on the content ciphertext, the content must be sealed
  // before the sender data.
  const auto sample = ciphertext.first(std::min(ciphertext.size(), kHashLength));
  auto key = expand_with_label(sender_data_secret, "key", sample, kAeadKeyLength);
  if (!key) return std::unexpected(key.error());
  auto nonce = expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceLength);
  if (!nonce) return std::unexpected(nonce.error());
  return SenderDataKey{std::move(*key), std::move(*nonce)};
}

void apply_reuse_guard(SecretBytes& nonce, const std::array<std::uint8_t, 4>& guard) {
  // XORs the guard into the first four nonce bytes and leaves the rest unchanged; the receiver
  // applies the same guard from the sender data to rebuild the same nonce.
  for (std::size_t i = 0; i < guard.size(); ++i) nonce[i] ^= guard[i];
}

}  // namespace

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          const GroupContext& context,
                                          BytesView signature_private_key) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.content = std::move(content);
  // The wire format and group context both go into the signed bytes, and verify_content rebuilds
  // them the same way.
  const Bytes tbs = framed_content_tbs(wire_format, out.content, context);
  auto signature = sign_with_label(signature_private_key, "FramedContentTBS", tbs);
  if (!signature) return std::unexpected(signature.error());
  out.auth.signature = std::move(*signature);
  return out;
}

bool verify_content(const AuthenticatedContent& content, const GroupContext& context,
                    BytesView signature_public_key) {
  const Bytes tbs = framed_content_tbs(content.wire_format, content.content, context);
  // An empty tbs is rejected without calling verify.
  return !tbs.empty() &&
         verify_with_label(signature_public_key, "FramedContentTBS", tbs, content.auth.signature);
}

Bytes membership_tag(const AuthenticatedContent& content, const GroupContext& context,
                     BytesView membership_key) {
  Bytes input = framed_content_tbs(content.wire_format, content.content, context);
  Writer w(content.auth.signature.size() + content.auth.confirmation_tag.size() + 8);
  // auth is encoded with the content type, as on the wire, and appended to the tbs, so the MAC
  // covers both.
  write(w, content.auth, content.content.content_type());
  input.insert(input.end(), w.bytes().begin(), w.bytes().end());
  return hmac_sha256(membership_key, input);
}

PublicMessage protect_public(const AuthenticatedContent& content, const GroupContext& context,
                             BytesView membership_key) {
  PublicMessage out{content.content, content.auth, {}};
  // Only member senders get a tag; other senders keep an empty tag, which the PublicMessage
  // encoder omits.
  if (content.content.sender.sender_type == SenderType::member) {
    out.membership_tag = membership_tag(content, context, membership_key);
  }
  return out;
}

Result<AuthenticatedContent> unprotect_public(const PublicMessage& message,
                                              const GroupContext& context,
                                              BytesView membership_key) {
  AuthenticatedContent out{WireFormat::mls_public_message, message.content, message.auth};
  if (message.content.sender.sender_type == SenderType::member) {
    const Bytes expected = membership_tag(out, context, membership_key);
    // Non-member senders skip this check entirely; for members, the recomputed tag must match byte
    // for byte.
    if (!equal_constant_time(expected, message.membership_tag)) {
      return fail(ErrorKind::Crypto, "The membership tag is not valid.");
    }
  }
  return out;
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& content,
                                       BytesView sender_data_secret, MessageKeySource& keys,
                                       Random& random, std::size_t padding) {
  const FramedContent& c = content.content;
  // Sender data holds only a leaf index, so a non-member sender could not be named in it.
  if (c.sender.sender_type != SenderType::member) {
    return fail(ErrorKind::Validation, "Only members can send encrypted messages.");
  }
  PrivateMessage out;
  out.group_id = c.group_id;
  out.epoch = c.epoch;
  out.content_type = c.content_type();
  out.authenticated_data = c.authenticated_data;

  auto ratchet = keys.next_key(c.sender.index, is_handshake(out.content_type));
  if (!ratchet) return std::unexpected(ratchet.error());

  SenderData sender_data{c.sender.index, ratchet->generation, {}};
  // A fresh guard is drawn for each message; if the fill fails, the call returns before anything
  // is encrypted.
  if (auto r = random.fill(sender_data.reuse_guard); !r) return std::unexpected(r.error());
  apply_reuse_guard(ratchet->nonce, sender_data.reuse_guard);

  // PrivateMessageContent: the body, its authentication data and zero padding. The
  // plaintext holds the signature only, so it needs no wiping.
  Writer plain(256);
  write_content_body(plain, c);
  write(plain, content.auth, out.content_type);
  // Appends `padding` zero bytes; with padding 16, the receiver finds 16 trailing zeros and
  // accepts them.
  plain.raw(Bytes(padding, 0));
  // Writer failures are checked once, after all the writes.
  if (!plain.ok()) return std::unexpected(too_large_to_encode());

  auto ciphertext =
      aead_seal(ratchet->key.span(), ratchet->nonce.span(), content_aad(out), plain.bytes());
  if (!ciphertext) return std::unexpected(ciphertext.error());
  out.ciphertext = std::move(*ciphertext);

  // Must come after the content is sealed, because the key samples out.ciphertext.
  auto sd_key = sender_data_key(sender_data_secret, out.ciphertext);
  if (!sd_key) return std::unexpected(sd_key.error());
  Writer sd(12);
  write(sd, sender_data);
  auto sealed = aead_seal(sd_key->key.span(), sd_key->nonce.span(), sender_data_aad(out), sd.bytes());
  if (!sealed) return std::unexpected(sealed.error());
  out.encrypted_sender_data = std::move(*sealed);
  return out;
}

Result<SenderData> open_sender_data(const PrivateMessage& message, BytesView sender_data_secret) {
  auto sd_key = sender_data_key(sender_data_secret, message.ciphertext);
  if (!sd_key) return std::unexpected(sd_key.error());
  auto plain = aead_open(sd_key->key.span(), sd_key->nonce.span(), sender_data_aad(message),
                         message.encrypted_sender_data);
  if (!plain) return std::unexpected(message_decryption_failed());
  auto data = decode<SenderData>(plain->span());
  if (!data) return std::unexpected(data.error());
  return *data;
}

Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message,
                                               BytesView sender_data_secret,
                                               MessageKeySource& keys) {
  // The sender data gives the leaf, generation and guard that select and adjust the content key.
  auto sender_data = open_sender_data(message, sender_data_secret);
  if (!sender_data) return std::unexpected(sender_data.error());

  // key_for hands each generation's key out once, so a second message with the same generation
  // cannot get that key again.
  auto ratchet = keys.key_for(sender_data->leaf_index, is_handshake(message.content_type),
                              sender_data->generation);
  if (!ratchet) return std::unexpected(ratchet.error());
  apply_reuse_guard(ratchet->nonce, sender_data->reuse_guard);

  auto plain = aead_open(ratchet->key.span(), ratchet->nonce.span(), content_aad(message),
                         message.ciphertext);
  // A content AEAD failure gets the same generic error as a sender-data failure.
  if (!plain) return std::unexpected(message_decryption_failed());

  AuthenticatedContent out;
  out.wire_format = WireFormat::mls_private_message;
  // The header fields come from the outer message, which the content AAD authenticated, and the
  // sender is rebuilt from the decrypted leaf index.
  out.content.group_id = message.group_id;
  out.content.epoch = message.epoch;
  out.content.sender = Sender::member(sender_data->leaf_index);
  out.content.authenticated_data = message.authenticated_data;

  Reader r(plain->span());
  // The outer content type decides which body and which auth fields are read from the plaintext.
  read_content_body(r, out.content, message.content_type);
  read(r, out.auth, message.content_type);
  if (r.failed()) return std::unexpected(r.error());
  // Whatever follows is padding and must be zero.
  auto padding = r.raw(r.remaining());
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(decoding_error("padding of a PrivateMessage is not zero"));
  }
  return out;
}

}  // namespace mls
