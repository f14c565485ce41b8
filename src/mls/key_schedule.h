#pragma once
// The epoch key schedule: from the previous epoch's init secret, the commit secret, the
// PSK secret and the new GroupContext to the joiner, welcome and epoch secrets and every
// secret derived from the epoch secret. Inputs are borrowed; outputs are fresh
// SecretBytes the caller owns. `group_context` is always the encoded GroupContext.

#include <cstdint>
#include <span>
#include <string_view>

#include "mls/crypto.h"

namespace mls {

// Everything an epoch derives from its epoch secret.
struct EpochSecrets {
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // the next epoch's
};

// An all-zero secret of hash length, used where an input is absent (no commit secret,
// no PSKs).
SecretBytes zero_secret();

SecretBytes make_joiner_secret(BytesView init_secret, BytesView commit_secret,
                               BytesView group_context);
SecretBytes make_welcome_secret(BytesView joiner_secret, BytesView psk_secret);
SecretBytes make_epoch_secret(BytesView joiner_secret, BytesView psk_secret,
                              BytesView group_context);
EpochSecrets derive_epoch_secrets(BytesView epoch_secret);

// The AEAD key and nonce that protect a Welcome's GroupInfo.
struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};
WelcomeKey make_welcome_key(BytesView welcome_secret);

// The public half of the key pair derived from the external secret.
Result<Bytes> external_public_key(BytesView external_secret);

// MLS-Exporter(label, context, length) of an epoch.
Result<SecretBytes> mls_exporter(BytesView exporter_secret, std::string_view label,
                                 BytesView context, std::size_t length);

// One PSK taking part in a commit: its encoded PreSharedKeyID and its value.
struct PskInput {
  BytesView encoded_id;
  BytesView psk;
};
// Chains the PSKs in order; no PSKs give the zero secret.
Result<SecretBytes> make_psk_secret(std::span<const PskInput> psks);

}  // namespace mls
