// Received key packages: what a member refuses before adding anyone.

#include <gtest/gtest.h>

#include "e2ee/e2ee_printers.h"

#include <functional>
#include <string>

#include "e2ee/key_package_validation.h"
#include "e2ee/mls_identity.h"
#include "mls/codec.h"
#include "mls/crypto_labeled.h"

namespace zandrel::e2ee {

namespace {

using Bytes = std::vector<std::uint8_t>;
// A fixed build time, so the lifetime edges can be tested to the second.
constexpr std::uint64_t T = 1'700'000'000;

// Which signatures are redone after a change: both, only the outer package signature, or neither.
enum class Sign { Both, PackageOnly, None };

// Keeps the identity for re-signing, the encoded package, and its decoded form for modifying and
// comparing.
struct Fixture {
  MlsIdentity id;
  Bytes bytes;
  mls::KeyPackage kp;
};

// Builds user 5's identity and one package at time T.
Fixture fresh() {
  auto id = new_member_identity(decimal_user_id(5));
  EXPECT_TRUE(id);
  auto bytes = build_key_package(*id, mls::FixedClock(T));
  EXPECT_TRUE(bytes);
  auto kp = mls::decode<mls::KeyPackage>(*bytes);
  EXPECT_TRUE(kp);
  return Fixture{std::move(*id), std::move(*bytes), std::move(*kp)};
}

// Re-signs both signatures after a change, so only the change itself is judged.
Bytes resign(const Fixture& f, mls::KeyPackage kp) {
  const auto priv = f.id.signature_keys.private_key.span();
  // The leaf is signed first, because the package signature is computed over the leaf node with
  // its signature in it.
  kp.leaf_node.signature = *mls::sign_with_label(priv, "LeafNodeTBS", mls::leaf_node_tbs(kp.leaf_node, {}, 0));
  kp.signature = *mls::sign_with_label(priv, "KeyPackageTBS", mls::key_package_tbs(kp));
  return *mls::encode(kp);
}

// Validates a one-package list at time now, expects refusal, and returns the error.
E2eeError refused(const Bytes& bytes, std::uint64_t now = T) {
  const std::vector<Bytes> list{bytes};
  auto r = validate_key_packages(list, now);
  EXPECT_FALSE(r);
  return r ? E2eeError::not_a_member() : r.error();
}

TEST(KeyPackageValidation, AcceptsAFreshPackageWithinItsLifetime) {
  const Fixture f = fresh();
  // The lifetime runs from T - 3600 to T + 7,257,600, and both ends are accepted. One second past
  // either end is refused below.
  for (std::uint64_t now : {T - 3600, T, T + 7'257'600}) {
    const std::vector<Bytes> list{f.bytes};
    const auto r = validate_key_packages(list, now);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], f.kp);
  }
}

TEST(KeyPackageValidation, RefusesWithTheLibraryTexts) {
  const Fixture f = fresh();
  Bytes trailing = f.bytes;
  trailing.push_back(0);
  // One extra byte after the package is reported as trailing data, and ten bytes end the stream
  // early.
  EXPECT_EQ(refused(trailing), E2eeError::mls("TrailingData"));
  EXPECT_EQ(refused(Bytes(f.bytes.begin(), f.bytes.begin() + 10)), E2eeError::mls("EndOfStream"));
  EXPECT_EQ(refused(f.bytes, T + 7'257'601),
            E2eeError::mls("Lifetime is in the past: not_after=" + std::to_string(T + 7'257'600) +
                           ", now=" + std::to_string(T + 7'257'601) + "."));
  EXPECT_EQ(refused(f.bytes, T - 3601),
            E2eeError::mls("Lifetime is in the future: not_before=" + std::to_string(T - 3600) +
                           ", now=" + std::to_string(T - 3601) + "."));

  struct Case {
    const char* name;
    std::function<void(mls::KeyPackage&)> change;
    Sign sign;
    std::string text;
  };
  // Each case breaks one rule. Its Sign value decides which signatures are redone, so the intended
  // check, not an unrelated signature check, produces the expected text.
  const Case cases[] = {
      {"version", [](auto& kp) { kp.version = 2; }, Sign::Both, "The protocol version is not valid."},
      {"source", [](auto& kp) { kp.leaf_node.leaf_node_source = mls::LeafNodeSource::update; },
       Sign::Both, "Invalid LeafNode source type"},
      {"package signature", [](auto& kp) { kp.signature[0] ^= 1; }, Sign::None,
       "The key package signature is not valid."},
      {"leaf signature", [](auto& kp) { kp.leaf_node.signature[0] ^= 1; }, Sign::PackageOnly,
       "The leaf node signature is not valid."},
      {"equal keys", [](auto& kp) { kp.init_key = kp.leaf_node.encryption_key; }, Sign::Both,
       "The init key and the encryption key are equal."},
      {"group extension", [](auto& kp) { kp.extensions.push_back({2, {}}); }, Sign::Both,
       "The provided extension list contains an extension of type 2 that is not allowed in key "
       "packages."},
      {"unannounced extension", [](auto& kp) { kp.extensions.push_back({0xF000, {1}}); }, Sign::Both,
       "A key package extension is not supported in the leaf's capabilities."},
  };
  for (const auto& c : cases) {
    mls::KeyPackage kp = f.kp;
    c.change(kp);
    Bytes bytes;
    // Both signatures are valid again, so only the changed field is judged.
    if (c.sign == Sign::Both) {
      bytes = resign(f, kp);
    } else if (c.sign == Sign::PackageOnly) {
      // The leaf signature sits inside the signed package.
      kp.signature = *mls::sign_with_label(f.id.signature_keys.private_key.span(), "KeyPackageTBS",
                                           mls::key_package_tbs(kp));
      bytes = *mls::encode(kp);
    } else {
      bytes = *mls::encode(kp);
    }
    EXPECT_EQ(refused(bytes), E2eeError::mls(c.text)) << c.name;
  }
  // An extension the leaf announces is fine.
  mls::KeyPackage kp = f.kp;
  // Announcing 0xF000 in the leaf's capabilities and re-signing makes the same package extension
  // acceptable.
  kp.leaf_node.capabilities.extensions.push_back(0xF000);
  kp.extensions.push_back({0xF000, {1}});
  const std::vector<Bytes> list{resign(f, kp)};
  EXPECT_TRUE(validate_key_packages(list, T));
}

}  // namespace
}  // namespace zandrel::e2ee
