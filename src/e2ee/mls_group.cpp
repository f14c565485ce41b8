/*
 * Creates and joins the library's MLS groups with the voice layer's shared configuration.
 * group_create and group_join both sign with signer_of the identity and use voice_group_config.
 * group_members reads one epoch's tree into the member map that frame keys are assembled from.
 */
#include "e2ee/mls_group.h"

#include <vector>

namespace zandrel::e2ee {

mls::GroupConfig voice_group_config() {
  mls::GroupConfig config;
  config.encrypt_handshake = true;
  config.padding = 0;
  config.ratchet.out_of_order_tolerance = 5;
  config.ratchet.maximum_forward_distance = 1000;
  config.ratchet_tree_extension = true;
  config.resumption_psks_kept = 0;
  return config;
}

mls::SigningIdentity signer_of(const MlsIdentity& identity) {
  return mls::SigningIdentity{identity.credential, identity.signature_key,
                              identity.signature_keys.private_key.clone()};
}

MemberMap group_members(const mls::Group& group) {
  MemberMap members;
  const mls::RatchetTree& tree = group.tree();
  // Blank leaves are skipped, so the indices can have gaps: after leaf 1 of three is removed, the
  // map holds 0 and 2.
  for (std::uint32_t i = 0; i < tree.n_leaves(); ++i) {
    if (const mls::LeafNode* leaf = tree.leaf(i)) members.emplace(i, leaf->credential.identity);
  }
  return members;
}

std::expected<mls::Group, E2eeError> group_create(MlsIdentity& identity,
                                                  std::span<const std::uint8_t> group_id,
                                                  std::uint64_t now) {
  mls::LeafNode leaf;
  leaf.capabilities = member_capabilities();
  // The founder's leaf gets the same capabilities and lifetime rule as a published key package.
  leaf.lifetime = member_lifetime(now);
  auto group = mls::Group::create(std::vector<std::uint8_t>(group_id.begin(), group_id.end()),
                                  std::move(leaf), signer_of(identity), {}, voice_group_config(),
                                  *identity.provider.random);
  if (!group) return std::unexpected(E2eeError(group.error()));
  return std::move(*group);
}

std::expected<mls::Group, E2eeError> group_join(MlsIdentity& identity,
                                                const mls::Welcome& welcome) {
  const auto& stored = identity.provider.key_packages;
  const mls::KeyPackageLookup lookup =
      [&stored](mls::BytesView ref) -> std::optional<mls::KeyPackageSecrets> {
    // The store is keyed by byte vectors, so the reference is copied into one for the lookup.
    const auto it = stored.find(std::vector<std::uint8_t>(ref.begin(), ref.end()));
    if (it == stored.end()) return std::nullopt;
    // The returned secrets point into the stored entry, so the identity's store must not change
    // while join runs.
    return mls::KeyPackageSecrets{&it->second.key_package, it->second.init_private_key.span(),
                                  it->second.encryption_private_key.span()};
  };
  auto group = mls::Group::join(welcome, lookup, signer_of(identity), voice_group_config());
  if (!group) return std::unexpected(E2eeError(group.error()));
  return std::move(*group);
}

}  // namespace zandrel::e2ee
