/*
 * Decodes received key packages and applies the checks a member runs before adding them, returning
 * the decoded packages only when every one passes. validate_key_packages decodes each byte string
 * and hands it to check, which tests the fields in a fixed order and returns at the first failure
 * with a single E2eeError::mls message. allowed_in_key_package is the extension filter that check
 * uses. The signatures are verified under the same labels and leaf_node_tbs arguments that
 * build_key_package signs with.
 */
#include "e2ee/key_package_validation.h"

#include <algorithm>
#include <string>

#include "mls/codec.h"
#include "mls/crypto_labeled.h"
#include "mls/extension.h"

namespace zandrel::e2ee {
namespace {

// Extensions that belong to the group context or the GroupInfo, never to a key package.
bool allowed_in_key_package(std::uint16_t type) {
  using T = mls::ExtensionType;
  // This is a denylist, so any other type passes here, unknown ones included, and is then held to
  // the leaf's announced capabilities.
  return type != static_cast<std::uint16_t>(T::ratchet_tree) &&
         type != static_cast<std::uint16_t>(T::required_capabilities) &&
         type != static_cast<std::uint16_t>(T::external_pub) &&
         type != static_cast<std::uint16_t>(T::external_senders);
}

std::expected<void, E2eeError> check(const mls::KeyPackage& kp, std::uint64_t now) {
  const mls::LeafNode& leaf = kp.leaf_node;
  if (kp.version != mls::kProtocolVersionMls10) {
    return std::unexpected(E2eeError::mls("The protocol version is not valid."));
  }
  if (kp.cipher_suite != mls::kCipherSuite) {
    return std::unexpected(
        E2eeError::mls("Ciphersuite " + std::to_string(kp.cipher_suite) +
                       " is not supported by the crypto provider."));
  }
  if (leaf.leaf_node_source != mls::LeafNodeSource::key_package) {
    return std::unexpected(E2eeError::mls("Invalid LeafNode source type"));
  }
  // Both lifetime bounds are inclusive: with not_before 1000 and not_after 2000, now 1000 and now
  // 2000 pass, while 999 and 2001 fail.
  if (now < leaf.lifetime.not_before) {
    return std::unexpected(E2eeError::mls(
        "Lifetime is in the future: not_before=" + std::to_string(leaf.lifetime.not_before) +
        ", now=" + std::to_string(now) + "."));
  }
  if (now > leaf.lifetime.not_after) {
    return std::unexpected(E2eeError::mls(
        "Lifetime is in the past: not_after=" + std::to_string(leaf.lifetime.not_after) +
        ", now=" + std::to_string(now) + "."));
  }
  if (!mls::verify_with_label(leaf.signature_key, "KeyPackageTBS", mls::key_package_tbs(kp),
                              kp.signature)) {
    return std::unexpected(E2eeError::mls("The key package signature is not valid."));
  }
  // An empty group id and index 0 are the arguments build_key_package signs the leaf with, so
  // packages built there verify here.
  if (!mls::verify_with_label(leaf.signature_key, "LeafNodeTBS", mls::leaf_node_tbs(leaf, {}, 0),
                              leaf.signature)) {
    return std::unexpected(E2eeError::mls("The leaf node signature is not valid."));
  }
  if (kp.init_key == leaf.encryption_key) {
    return std::unexpected(E2eeError::mls("The init key and the encryption key are equal."));
  }
  for (const auto& ext : kp.extensions) {
    if (!allowed_in_key_package(ext.extension_type)) {
      return std::unexpected(E2eeError::mls(
          "The provided extension list contains an extension of type " +
          std::to_string(ext.extension_type) + " that is not allowed in key packages."));
    }
    // Every extension must also appear in the leaf's announced list; a package with no extensions
    // skips both checks.
    const auto& announced = leaf.capabilities.extensions;
    if (std::find(announced.begin(), announced.end(), ext.extension_type) == announced.end()) {
      return std::unexpected(
          E2eeError::mls("A key package extension is not supported in the leaf's capabilities."));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<mls::KeyPackage>, E2eeError> validate_key_packages(
    std::span<const std::vector<std::uint8_t>> key_packages, std::uint64_t now) {
  std::vector<mls::KeyPackage> out;
  out.reserve(key_packages.size());
  // Empty input gives an empty vector, and one bad package discards the ones already decoded.
  for (const auto& bytes : key_packages) {
    auto kp = mls::decode<mls::KeyPackage>(bytes);
    if (!kp) return std::unexpected(E2eeError(kp.error()));
    if (auto ok = check(*kp, now); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(*kp));
  }
  return out;
}

}  // namespace zandrel::e2ee
