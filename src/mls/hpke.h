#pragma once
// HPKE base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM, built on
// the primitives of crypto.h (OpenSSL 3.0 has no HPKE of its own).

#include <cstddef>
#include <cstdint>

#include "mls/crypto.h"

namespace mls {

struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

// The KEM's DeriveKeyPair: the same input key material always yields the same pair.
Result<HpkeKeyPair> derive_hpke_key_pair(BytesView ikm);
// A fresh pair from 32 random bytes through DeriveKeyPair.
Result<HpkeKeyPair> generate_hpke_key_pair(Random& random);

// The encryption context of one sender or one recipient: key, base nonce, exporter secret
// and the message sequence number.
class HpkeContext {
 public:
  HpkeContext(SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret)
      : key_(std::move(key)), base_nonce_(std::move(base_nonce)),
        exporter_secret_(std::move(exporter_secret)) {}

  Result<Bytes> seal(BytesView aad, BytesView plaintext);
  // A failed open leaves the sequence number where it was.
  Result<SecretBytes> open(BytesView aad, BytesView ciphertext);
  Result<SecretBytes> export_secret(BytesView exporter_context, std::size_t length) const;

 private:
  [[nodiscard]] Result<SecretBytes> next_nonce() const;

  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t sequence_ = 0;
};

struct HpkeSender {
  Bytes enc;  // the encapsulated key to send along
  HpkeContext context;
};

Result<HpkeSender> setup_base_s(BytesView recipient_public_key, BytesView info, Random& random);
// SetupBaseS with the ephemeral key derived from `ephemeral_ikm` (known-answer tests).
Result<HpkeSender> setup_base_s_derand(BytesView recipient_public_key, BytesView info,
                                       BytesView ephemeral_ikm);
// The recipient's public key is recomputed from the private key when not given; a wrong
// one makes every open fail.
Result<HpkeContext> setup_base_r(BytesView enc, BytesView recipient_private_key, BytesView info,
                                 BytesView recipient_public_key = {});

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

// Single-shot SealBase / OpenBase.
Result<HpkeCiphertext> hpke_seal(BytesView recipient_public_key, BytesView info, BytesView aad,
                                 BytesView plaintext, Random& random);
// SealBase with the ephemeral key derived from `ephemeral_ikm`: the same as hpke_seal
// when `ephemeral_ikm` holds the bytes hpke_seal would have drawn from its Random.
Result<HpkeCiphertext> hpke_seal_derand(BytesView recipient_public_key, BytesView info,
                                        BytesView aad, BytesView plaintext,
                                        BytesView ephemeral_ikm);
Result<SecretBytes> hpke_open(BytesView kem_output, BytesView recipient_private_key,
                              BytesView info, BytesView aad, BytesView ciphertext,
                              BytesView recipient_public_key = {});

}  // namespace mls
