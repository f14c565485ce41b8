/*
 * Serializes key packages and checks a received one before use. The signed part is written by one
 * helper that both encoding and signature checking share, so the signed bytes and the verified
 * bytes cannot drift apart. Validation stops at the first failed check and returns a Validation
 * error describing it.
 */
#include "mls/key_package.h"

#include <algorithm>

#include "mls/crypto_labeled.h"

namespace mls {

namespace {

// Writes every field except the signature. write appends the signature after this, so the encoded
// form is the signed bytes followed by the signature.
void write_tbs(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  write(w, v.leaf_node);
  write(w, v.extensions);
}

}  // namespace

void write(Writer& w, const KeyPackage& v) {
  write_tbs(w, v);
  w.opaque(v.signature);
}

// Reads the fields in exactly the order write_tbs and write emit them.
void read(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  read(r, v.leaf_node);
  read(r, v.extensions);
  v.signature = r.opaque();
}

Bytes key_package_tbs(const KeyPackage& v) {
  Writer w(512);
  write_tbs(w, v);
  auto out = w.finish();
  // An encoding failure gives empty bytes rather than an error, and the signature check then runs
  // over those empty bytes.
  return out ? std::move(*out) : Bytes{};
}

}  // namespace mls


namespace mls {

Result<void> validate_key_package(const KeyPackage& kp, std::uint64_t now) {
  auto invalid = [](std::string text) { return fail(ErrorKind::Validation, std::move(text)); };
  if (kp.version != kProtocolVersionMls10) return invalid("The protocol version is not valid.");
  if (kp.cipher_suite != kCipherSuite) {
    return invalid("Ciphersuite " + std::to_string(kp.cipher_suite) +
                   " is not supported by the crypto provider.");
  }
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::key_package) {
    return invalid("Invalid LeafNode source type");
  }
  // Both bounds are inclusive: with not_before=100, not_after=200, a `now` of 100 or 200 passes
  // and 99 or 201 fails.
  if (leaf.lifetime.not_before > now) {
    return invalid("Lifetime is in the future: not_before=" + std::to_string(leaf.lifetime.not_before) +
                   ", now=" + std::to_string(now) + ".");
  }
  if (leaf.lifetime.not_after < now) {
    return invalid("Lifetime is in the past: not_after=" + std::to_string(leaf.lifetime.not_after) +
                   ", now=" + std::to_string(now) + ".");
  }
  // The leaf signature is checked before the key package signature, under the same key taken from
  // the leaf.
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0),
                         leaf.signature)) {
    return invalid("The leaf node signature is not valid.");
  }
  if (!verify_with_label(leaf.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature)) {
    return invalid("The key package signature is not valid.");
  }
  // A key package whose two keys are equal is refused.
  if (kp.init_key == leaf.encryption_key) {
    return invalid("The init key and the encryption key are equal.");
  }
  for (const auto& e : kp.extensions) {
    // Group-level extensions have no place in a key package.
    if (e.extension_type >= 1 && e.extension_type <= 5) {
      return invalid("The provided extension list contains an extension of type " +
                     std::to_string(e.extension_type) + " that is not allowed in key packages.");
    }
    const auto& supported = leaf.capabilities.extensions;
    // Each extension type must also appear in the leaf's own capabilities list; a type that is not
    // listed there fails even if it is not group-level.
    if (std::find(supported.begin(), supported.end(), e.extension_type) == supported.end()) {
      return invalid("A key package extension is not supported in the leaf's capabilities.");
    }
  }
  return {};
}

}  // namespace mls
