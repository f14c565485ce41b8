/*
 * Runs the epoch key schedule. The previous init secret and the commit secret are extracted and
 * expanded into the joiner secret. The joiner secret, extracted with the PSK secret, gives both
 * the welcome secret and the epoch secret, and derive_secret with fixed labels turns the epoch
 * secret into each per-epoch secret. Welcome keys, the external public key and exporter values are
 * further expansions of those outputs. The PSK secret is a chain in which each PSK is extracted,
 * expanded under a label made of its encoded id, index and count, and folded into the running
 * secret.
 */
#include "mls/key_schedule.h"

#include "mls/codec.h"
#include "mls/crypto_labeled.h"
#include "mls/hpke.h"

namespace mls {
namespace {

// ExpandWithLabel to Nh with a GroupContext context: the length is fixed and small, so it
// cannot exceed the KDF's limit.
SecretBytes expand_hash_length(BytesView secret, std::string_view label, BytesView context) {
  return *expand_with_label(secret, label, context, kHashLength);
}

}  // namespace

SecretBytes zero_secret() { return SecretBytes(kHashLength); }

SecretBytes make_joiner_secret(BytesView init_secret, BytesView commit_secret,
                               BytesView group_context) {
  // The init secret is the HKDF salt and the commit secret the keying material; swapping them
  // would give a different joiner secret.
  SecretBytes prk = hkdf_extract(init_secret, commit_secret);
  return expand_hash_length(prk.span(), "joiner", group_context);
}

// Uses the same extraction as make_epoch_secret, but expands under a different label and without
// the group context, so the welcome and epoch secrets are independent.
SecretBytes make_welcome_secret(BytesView joiner_secret, BytesView psk_secret) {
  SecretBytes prk = hkdf_extract(joiner_secret, psk_secret);
  return derive_secret(prk.span(), "welcome");
}

SecretBytes make_epoch_secret(BytesView joiner_secret, BytesView psk_secret,
                              BytesView group_context) {
  SecretBytes prk = hkdf_extract(joiner_secret, psk_secret);
  return expand_hash_length(prk.span(), "epoch", group_context);
}

EpochSecrets derive_epoch_secrets(BytesView epoch_secret) {
  return EpochSecrets{
      .sender_data_secret = derive_secret(epoch_secret, "sender data"),
      .encryption_secret = derive_secret(epoch_secret, "encryption"),
      .exporter_secret = derive_secret(epoch_secret, "exporter"),
      .external_secret = derive_secret(epoch_secret, "external"),
      .confirmation_key = derive_secret(epoch_secret, "confirm"),
      .membership_key = derive_secret(epoch_secret, "membership"),
      .resumption_psk = derive_secret(epoch_secret, "resumption"),
      .epoch_authenticator = derive_secret(epoch_secret, "authentication"),
      .init_secret = derive_secret(epoch_secret, "init"),
  };
}

WelcomeKey make_welcome_key(BytesView welcome_secret) {
  return WelcomeKey{*expand_with_label(welcome_secret, "key", {}, kAeadKeyLength),
                    *expand_with_label(welcome_secret, "nonce", {}, kAeadNonceLength)};
}

Result<Bytes> external_public_key(BytesView external_secret) {
  auto pair = derive_hpke_key_pair(external_secret);
  if (!pair) return std::unexpected(pair.error());
  return std::move(pair->public_key);
}

Result<SecretBytes> mls_exporter(BytesView exporter_secret, std::string_view label,
                                 BytesView context, std::size_t length) {
  SecretBytes labeled = derive_secret(exporter_secret, label);
  // The caller's context is hashed first, so a context of any length enters the expansion as a
  // fixed-length digest.
  return expand_with_label(labeled.span(), "exported", sha256(context), length);
}

Result<SecretBytes> make_psk_secret(std::span<const PskInput> psks) {
  // The count is written as a uint16 into every PSK label, so more than 65535 PSKs could not be
  // encoded.
  if (psks.size() > 0xffff) return fail(ErrorKind::Validation, "Too many PSKs.");
  const auto count = static_cast<std::uint16_t>(psks.size());
  SecretBytes secret = zero_secret();
  for (std::uint16_t i = 0; i < count; ++i) {
    // PSKLabel { PreSharedKeyID id; uint16 index; uint16 count; }
    Writer label;
    label.raw(psks[i].encoded_id);
    label.u16(i);
    label.u16(count);
    SecretBytes extracted = hkdf_extract({}, psks[i].psk);
    auto input = expand_with_label(extracted.span(), "derived psk", label.bytes(), kHashLength);
    if (!input) return std::unexpected(input.error());
    // The expanded PSK is the salt and the running secret is the keying material. With two PSKs,
    // the result is Extract(in1, zero) and then Extract(in2, that), so the order of the PSKs
    // changes the result.
    secret = hkdf_extract(input->span(), secret.span());
  }
  return secret;
}

}  // namespace mls
