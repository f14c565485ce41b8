/*
 * Builds the labeled inputs of the protocol's key derivation, reference hashes, signatures and
 * HPKE encryptions, then hands them to the primitives of mls/crypto.h and mls/hpke.h. Every
 * labeled structure writes its label through write_label, so the "MLS 1.0 " prefix is laid down in
 * one place. labeled_pair pairs a label with a content for signing and encryption, while
 * expand_with_label and ref_hash lay out their own structures. Nothing here keeps state between
 * calls.
 */
#include "mls/crypto_labeled.h"

#include <algorithm>
#include <vector>

#include "mls/codec.h"

namespace mls {
namespace {

// Eight bytes, counted in every label length below: the label "tree" gives a label_size of 12.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// opaque label<V> = "MLS 1.0 " + label, written without building the joined string.
void write_label(Writer& w, std::string_view label) {
  // The vector wrapper writes one length prefix covering both pieces, so prefix and label read
  // back as a single opaque value.
  w.vector([&] {
    w.raw({reinterpret_cast<const std::uint8_t*>(kLabelPrefix.data()), kLabelPrefix.size()});
    w.raw({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
  });
}

// Labeled structures are a label and a context of bounded size; only an input beyond the
// codec's 30-bit vector limit can fail, and that is reported.
Result<Bytes> labeled_pair(std::string_view label, BytesView content) {
  Writer w(kLabelPrefix.size() + label.size() + content.size() + 8);
  write_label(w, label);
  w.opaque(content);
  return w.finish();
}

}  // namespace

Result<SecretBytes> expand_with_label(BytesView secret, std::string_view label,
                                      BytesView context, std::size_t length) {
  // KDFLabel carries the length as a uint16, so a larger value could not be encoded; hkdf_expand
  // would still refuse anything above 255 * 32 = 8160.
  if (length > 0xffff) return fail(ErrorKind::Crypto, "HKDF output length too large.");
  const std::size_t label_size = kLabelPrefix.size() + label.size();
  // The common case (short label and context, as in every ratchet step) is assembled on
  // the stack; both lengths then fit a one-byte prefix.
  if (label_size < 64 && context.size() < 64) {
    // Room for 132 bytes: two for the length, one prefix byte with up to 63 label bytes, one
    // prefix byte with up to 63 context bytes. Example: label "key", empty context and length 16
    // give 00 10, 0b, the 11 label bytes, 00, so at ends at 15.
    std::uint8_t info[2 + 1 + 64 + 1 + 64];
    std::size_t at = 0;
    info[at++] = static_cast<std::uint8_t>(length >> 8);
    info[at++] = static_cast<std::uint8_t>(length);
    info[at++] = static_cast<std::uint8_t>(label_size);
    at = std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), info + at) - info;
    at = std::copy(label.begin(), label.end(), info + at) - info;
    info[at++] = static_cast<std::uint8_t>(context.size());
    at = std::copy(context.begin(), context.end(), info + at) - info;
    // These bytes must equal what the Writer path below produces for the same inputs; a change to
    // the KDFLabel layout has to be made in both paths.
    return hkdf_expand(secret, BytesView(info, at), length);
  }
  // Long labels or contexts need multi-byte length prefixes, which the Writer produces; its finish
  // is where a context beyond the vector limit fails.
  Writer w(2 + label_size + context.size() + 8);
  w.u16(static_cast<std::uint16_t>(length));
  write_label(w, label);
  w.opaque(context);
  auto info = w.finish();
  if (!info) return std::unexpected(info.error());
  return hkdf_expand(secret, *info, length);
}

SecretBytes derive_secret(BytesView secret, std::string_view label) {
  // Nh is far below the HKDF limit and the label is short, so this cannot fail.
  return *expand_with_label(secret, label, {}, kHashLength);
}

Result<SecretBytes> derive_tree_secret(BytesView secret, std::string_view label,
                                       std::uint32_t generation, std::size_t length) {
  // The generation as a big-endian uint32, so 258 becomes 00 00 01 02; these four bytes are the
  // context and get their own length prefix in expand_with_label.
  std::uint8_t context[4] = {static_cast<std::uint8_t>(generation >> 24),
                             static_cast<std::uint8_t>(generation >> 16),
                             static_cast<std::uint8_t>(generation >> 8),
                             static_cast<std::uint8_t>(generation)};
  return expand_with_label(secret, label, context, length);
}

Bytes ref_hash(std::string_view label, BytesView value) {
  Sha256 hash;
  // The label is hashed exactly as passed; the callers below spell out the "MLS 1.0 " prefix in
  // their own text.
  Writer w(label.size() + 8);
  w.opaque({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
  hash.update(w.bytes());
  // The value's length prefix, then the value itself without copying it.
  Writer prefix;
  // Hashing the prefix and then the value in separate updates gives the same digest as hashing the
  // encoded RefHashInput in one piece.
  prefix.varint(value.size());
  hash.update(prefix.bytes());
  hash.update(value);
  return hash.finish();
}

Bytes make_key_package_ref(BytesView encoded_key_package) {
  return ref_hash("MLS 1.0 KeyPackage Reference", encoded_key_package);
}

Bytes make_proposal_ref(BytesView encoded_authenticated_content) {
  return ref_hash("MLS 1.0 Proposal Reference", encoded_authenticated_content);
}

Result<Bytes> sign_with_label(BytesView private_key, std::string_view label, BytesView content) {
  auto sign_content = labeled_pair(label, content);
  if (!sign_content) return std::unexpected(sign_content.error());
  return sign(private_key, *sign_content);
}

bool verify_with_label(BytesView public_key, std::string_view label, BytesView content,
                       BytesView signature) {
  auto sign_content = labeled_pair(label, content);
  // A content too large to label makes verification return false, the same answer as a wrong
  // signature.
  return sign_content && verify(public_key, *sign_content, signature);
}

std::optional<std::size_t> verify_all_with_label(std::string_view label,
                                                 std::span<const SignatureCheck> checks,
                                                 unsigned max_threads) {
  // contents owns the labeled bytes that the views in labeled point into, so it has to stay alive
  // until verify_all returns.
  std::vector<Bytes> contents;
  contents.reserve(checks.size());
  std::vector<SignatureCheck> labeled;
  labeled.reserve(checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto sign_content = labeled_pair(label, checks[i].message);
    // A content that cannot be labeled is reported as the failing check at its index, before any
    // signature is checked.
    if (!sign_content) return i;
    contents.push_back(std::move(*sign_content));
  }
  // The views are taken in a second pass, once every labeled content is in place.
  for (std::size_t i = 0; i < checks.size(); ++i) {
    labeled.push_back({checks[i].public_key, contents[i], checks[i].signature});
  }
  return verify_all(labeled, max_threads);
}

Result<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label,
                                          BytesView context, BytesView plaintext,
                                          Random& random) {
  auto encrypt_context = labeled_pair(label, context);
  if (!encrypt_context) return std::unexpected(encrypt_context.error());
  // The labeled pair of label and context becomes the HPKE info; the AAD is empty.
  return hpke_seal(public_key, *encrypt_context, {}, plaintext, random);
}

Result<HpkeCiphertext> encrypt_with_label_derand(BytesView public_key, std::string_view label,
                                                 BytesView context, BytesView plaintext,
                                                 BytesView ephemeral_ikm) {
  auto encrypt_context = labeled_pair(label, context);
  if (!encrypt_context) return std::unexpected(encrypt_context.error());
  return hpke_seal_derand(public_key, *encrypt_context, {}, plaintext, ephemeral_ikm);
}

Result<SecretBytes> decrypt_with_label(BytesView private_key, std::string_view label,
                                       BytesView context, BytesView kem_output,
                                       BytesView ciphertext, BytesView public_key) {
  auto encrypt_context = labeled_pair(label, context);
  if (!encrypt_context) return std::unexpected(encrypt_context.error());
  // hpke_open takes the KEM output before the private key; decryption only succeeds when label and
  // context match the ones used in encryption.
  return hpke_open(kem_output, private_key, *encrypt_context, {}, ciphertext, public_key);
}

}  // namespace mls
