/*
 * Implements HPKE base mode for one fixed suite. Key pairs come deterministically from input key
 * material. The sender side encapsulates a shared secret to a recipient's public key through a
 * Diffie-Hellman exchange with an ephemeral key, and the recipient side repeats the exchange with
 * its private key. Both sides then run the same key schedule to get an AEAD key, a base nonce and
 * an exporter secret. HpkeContext holds these together with a sequence number that gives each seal
 * or open its own nonce, and the single-shot functions run one setup followed by one seal or open.
 */
#include "mls/hpke.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include "common/byte_order.h"

namespace mls {
namespace {

constexpr std::uint16_t kKemId = 0x0020;
constexpr std::uint16_t kKdfId = 0x0001;
constexpr std::uint16_t kAeadId = 0x0001;

// "KEM" || kem_id
constexpr std::array<std::uint8_t, 5> kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
// "HPKE" || kem_id || kdf_id || aead_id
constexpr std::array<std::uint8_t, 10> kHpkeSuite = {
    'H', 'P', 'K', 'E', kKemId >> 8, kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff,
    kAeadId >> 8, kAeadId & 0xff};

// Reads the string's characters as bytes without copying them, so the view is only valid while `s`
// lives.
BytesView text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sizes the output first so that the parts are copied into a single SecretBytes allocation.
SecretBytes join(std::initializer_list<BytesView> parts) {
  std::size_t size = 0;
  for (BytesView p : parts) size += p.size();
  SecretBytes out(size);
  std::size_t at = 0;
  for (BytesView p : parts) {
    std::copy(p.begin(), p.end(), out.data() + at);
    at += p.size();
  }
  return out;
}

// Hashed in parts: the input may be a secret (the DH output), or large (a Welcome's
// encrypted GroupInfo in the info), and is copied nowhere.
SecretBytes labeled_extract(BytesView suite, BytesView salt, std::string_view label,
                            BytesView ikm) {
  return hkdf_extract(salt, {text("HPKE-v1"), suite, text(label), ikm});
}

Result<SecretBytes> labeled_expand(BytesView suite, BytesView prk, std::string_view label,
                                   BytesView info, std::size_t length) {
  // The length goes into a two-byte prefix, so any value above 0xffff would wrap silently; for
  // example 65536 would be encoded as 0.
  if (length > 0xffff) return fail(ErrorKind::Crypto, "HKDF output length too large.");
  std::uint8_t length_bytes[2];
  zandrel::store_be16(length_bytes, static_cast<std::uint16_t>(length));
  // Builds length || "HPKE-v1" || suite || label || info. A length of 32, for example, gives the
  // prefix bytes 0x00 0x20.
  SecretBytes input = join({length_bytes, text("HPKE-v1"), suite, text(label), info});
  return hkdf_expand(prk, input.span(), length);
}

Result<SecretBytes> extract_and_expand(BytesView dh, BytesView kem_context) {
  // Extracts with an empty salt, then expands to kHashLength bytes bound to kem_context.
  SecretBytes eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  return labeled_expand(kKemSuite, eae_prk.span(), "shared_secret", kem_context, kHashLength);
}

Bytes concat(BytesView a, BytesView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Result<HpkeContext> key_schedule_base(BytesView shared_secret, BytesView info) {
  // Base mode has no PSK id, so the PSK id hash is an extract over empty input. The key schedule
  // context is then mode || psk_id_hash || info_hash.
  SecretBytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes context = {0x00};  // mode_base
  context.insert(context.end(), psk_id_hash.span().begin(), psk_id_hash.span().end());
  context.insert(context.end(), info_hash.span().begin(), info_hash.span().end());
  // The shared secret is the salt here and the input key material is empty. Each expand below
  // stops at the first failure.
  SecretBytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  auto key = labeled_expand(kHpkeSuite, secret.span(), "key", context, kAeadKeyLength);
  if (!key) return std::unexpected(key.error());
  auto nonce = labeled_expand(kHpkeSuite, secret.span(), "base_nonce", context, kAeadNonceLength);
  if (!nonce) return std::unexpected(nonce.error());
  auto exporter = labeled_expand(kHpkeSuite, secret.span(), "exp", context, kHashLength);
  if (!exporter) return std::unexpected(exporter.error());
  return HpkeContext(std::move(*key), std::move(*nonce), std::move(*exporter));
}

Result<HpkeSender> setup_sender(BytesView recipient_public_key, BytesView info,
                                const HpkeKeyPair& ephemeral) {
  // The ephemeral private key meets the recipient's public key.
  auto dh = x25519_shared(ephemeral.private_key.span(), recipient_public_key, ephemeral.public_key);
  if (!dh) return std::unexpected(dh.error());
  // Ephemeral key first, then recipient key. setup_base_r must build the same order, or the two
  // sides derive different secrets.
  const Bytes kem_context = concat(ephemeral.public_key, recipient_public_key);
  auto shared = extract_and_expand(dh->span(), kem_context);
  if (!shared) return std::unexpected(shared.error());
  auto context = key_schedule_base(shared->span(), info);
  if (!context) return std::unexpected(context.error());
  // The ephemeral public key is the encapsulated key that the recipient needs.
  return HpkeSender{ephemeral.public_key, std::move(*context)};
}

}  // namespace

Result<HpkeKeyPair> derive_hpke_key_pair(BytesView ikm) {
  // Deterministic: the same ikm always yields the same private key, and the public key is computed
  // from that private key.
  SecretBytes dkp_prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  auto private_key = labeled_expand(kKemSuite, dkp_prk.span(), "sk", {}, kKemKeyLength);
  if (!private_key) return std::unexpected(private_key.error());
  auto public_key = x25519_public_key(private_key->span());
  if (!public_key) return std::unexpected(public_key.error());
  return HpkeKeyPair{std::move(*private_key), std::move(*public_key)};
}

Result<HpkeKeyPair> generate_hpke_key_pair(Random& random) {
  // Draws kKemKeyLength random bytes and passes any failure of `random` on unchanged.
  SecretBytes ikm(kKemKeyLength);
  if (auto filled = random.fill(ikm.span()); !filled) return std::unexpected(filled.error());
  return derive_hpke_key_pair(ikm.span());
}

Result<SecretBytes> HpkeContext::next_nonce() const {
  // Refuses at the maximum so the counter never wraps and a nonce is never used twice.
  if (sequence_ == UINT64_MAX) return fail(ErrorKind::Crypto, "HPKE message limit reached.");
  SecretBytes nonce = base_nonce_.clone();
  std::uint8_t seq[8];
  zandrel::store_be64(seq, sequence_);
  // XORs the big-endian sequence number into the last 8 nonce bytes; sequence 1, for example,
  // flips only the lowest bit of the final byte.
  for (std::size_t i = 0; i < 8; ++i) nonce[kAeadNonceLength - 8 + i] ^= seq[i];
  return nonce;
}

Result<Bytes> HpkeContext::seal(BytesView aad, BytesView plaintext) {
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = aead_seal(key_.span(), nonce->span(), aad, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  // The sequence number advances only after a successful seal, so a failed call leaves the next
  // nonce unchanged.
  ++sequence_;
  return sealed;
}

Result<SecretBytes> HpkeContext::open(BytesView aad, BytesView ciphertext) {
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto opened = aead_open(key_.span(), nonce->span(), aad, ciphertext);
  if (!opened) return std::unexpected(opened.error());
  // As with seal, the sequence number moves only on success, so after a failed open the next
  // attempt uses the same nonce.
  ++sequence_;
  return opened;
}

Result<SecretBytes> HpkeContext::export_secret(BytesView exporter_context,
                                               std::size_t length) const {
  // Exports depend only on the exporter secret, not on how many messages were sealed or opened.
  return labeled_expand(kHpkeSuite, exporter_secret_.span(), "sec", exporter_context, length);
}

Result<HpkeSender> setup_base_s(BytesView recipient_public_key, BytesView info, Random& random) {
  auto ephemeral = generate_hpke_key_pair(random);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  return setup_sender(recipient_public_key, info, *ephemeral);
}

Result<HpkeSender> setup_base_s_derand(BytesView recipient_public_key, BytesView info,
                                       BytesView ephemeral_ikm) {
  auto ephemeral = derive_hpke_key_pair(ephemeral_ikm);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  return setup_sender(recipient_public_key, info, *ephemeral);
}

Result<HpkeContext> setup_base_r(BytesView enc, BytesView recipient_private_key, BytesView info,
                                 BytesView recipient_public_key) {
  // A public key that is passed in is used as is; only an empty one is recomputed from the private
  // key.
  Bytes own_public(recipient_public_key.begin(), recipient_public_key.end());
  if (own_public.empty()) {
    auto derived = x25519_public_key(recipient_private_key);
    if (!derived) return std::unexpected(derived.error());
    own_public = std::move(*derived);
  }
  auto dh = x25519_shared(recipient_private_key, enc, own_public);
  if (!dh) return std::unexpected(dh.error());
  // Must match the sender's order: enc first, then the recipient's own public key.
  const Bytes kem_context = concat(enc, own_public);
  auto shared = extract_and_expand(dh->span(), kem_context);
  if (!shared) return std::unexpected(shared.error());
  return key_schedule_base(shared->span(), info);
}

Result<HpkeCiphertext> hpke_seal(BytesView recipient_public_key, BytesView info, BytesView aad,
                                 BytesView plaintext, Random& random) {
  // Uses a fresh ephemeral key on each call and seals once, so the context's sequence number is 0.
  auto sender = setup_base_s(recipient_public_key, info, random);
  if (!sender) return std::unexpected(sender.error());
  auto sealed = sender->context.seal(aad, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return HpkeCiphertext{std::move(sender->enc), std::move(*sealed)};
}

Result<HpkeCiphertext> hpke_seal_derand(BytesView recipient_public_key, BytesView info,
                                        BytesView aad, BytesView plaintext,
                                        BytesView ephemeral_ikm) {
  auto sender = setup_base_s_derand(recipient_public_key, info, ephemeral_ikm);
  if (!sender) return std::unexpected(sender.error());
  auto sealed = sender->context.seal(aad, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return HpkeCiphertext{std::move(sender->enc), std::move(*sealed)};
}

Result<SecretBytes> hpke_open(BytesView kem_output, BytesView recipient_private_key,
                              BytesView info, BytesView aad, BytesView ciphertext,
                              BytesView recipient_public_key) {
  auto context = setup_base_r(kem_output, recipient_private_key, info, recipient_public_key);
  if (!context) return std::unexpected(context.error());
  return context->open(aad, ciphertext);
}

}  // namespace mls
