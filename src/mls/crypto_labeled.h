#pragma once
// The protocol's labeled uses of the primitives: every label is prefixed with
// "MLS 1.0 " and bound together with its context in a TLS-encoded structure, so that a
// key or signature made for one purpose is useless for any other.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mls/crypto.h"
#include "mls/hpke.h"

namespace mls {

// KDF.Expand(secret, KDFLabel{length, "MLS 1.0 " + label, context}, length).
Result<SecretBytes> expand_with_label(BytesView secret, std::string_view label,
                                      BytesView context, std::size_t length);
// ExpandWithLabel(secret, label, "", Nh).
SecretBytes derive_secret(BytesView secret, std::string_view label);
// ExpandWithLabel(secret, label, uint32 generation, length).
Result<SecretBytes> derive_tree_secret(BytesView secret, std::string_view label,
                                       std::uint32_t generation, std::size_t length);

// Hash(RefHashInput{label, value}); the label is used exactly as given.
Bytes ref_hash(std::string_view label, BytesView value);
// References over the encoded KeyPackage and the encoded AuthenticatedContent of a proposal.
Bytes make_key_package_ref(BytesView encoded_key_package);
Bytes make_proposal_ref(BytesView encoded_authenticated_content);

Result<Bytes> sign_with_label(BytesView private_key, std::string_view label, BytesView content);
bool verify_with_label(BytesView public_key, std::string_view label, BytesView content,
                       BytesView signature);
// VerifyWithLabel over a batch with one label, `message` of each check being the content;
// see verify_all. Returns the index of the first failing check, if any.
std::optional<std::size_t> verify_all_with_label(std::string_view label,
                                                 std::span<const SignatureCheck> checks,
                                                 unsigned max_threads = 0);

Result<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label,
                                          BytesView context, BytesView plaintext,
                                          Random& random);
// The same with the HPKE ephemeral key derived from `ephemeral_ikm` (kKemKeyLength bytes,
// what encrypt_with_label draws from its Random), for encryptions run in parallel.
Result<HpkeCiphertext> encrypt_with_label_derand(BytesView public_key, std::string_view label,
                                                 BytesView context, BytesView plaintext,
                                                 BytesView ephemeral_ikm);
// `public_key`, when given, must be the private key's public half; it saves recomputing it.
Result<SecretBytes> decrypt_with_label(BytesView private_key, std::string_view label,
                                       BytesView context, BytesView kem_output,
                                       BytesView ciphertext, BytesView public_key = {});

}  // namespace mls
