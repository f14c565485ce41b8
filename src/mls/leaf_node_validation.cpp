/*
 * Checks leaves against the group. validate_leaf_capabilities tests one leaf, and the tree and
 * new-leaf checks call it for each leaf they cover. Those checks then add the cross-member rule
 * that every credential type in use is listed by every non-blank leaf. Extension and proposal
 * types at or below the default bounds count as supported without being listed, but credential
 * types get no such allowance. validate_new_leaves also requires support for each GroupContext
 * extension and checks credential types in both directions between the new leaves and the rest of
 * the tree.
 */
#include "mls/leaf_node_validation.h"

#include <algorithm>
#include <set>

namespace mls {
namespace {

constexpr std::uint16_t kVersionMls10 = 1;
constexpr std::uint16_t kSuite = 1;
// Extension and proposal types every implementation supports without listing them.
constexpr std::uint16_t kLastDefaultExtension = 5;
constexpr std::uint16_t kLastDefaultProposal = 7;

bool listed(const std::vector<std::uint16_t>& list, std::uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Error invalid(std::string text) { return Error(ErrorKind::Validation, std::move(text)); }

}  // namespace

Result<void> validate_leaf_capabilities(const LeafNode& leaf, const Extensions& group_extensions) {
  const Capabilities& caps = leaf.capabilities;
  // Both constants must appear in the leaf's own lists, so an empty versions or cipher_suites list
  // fails.
  if (!listed(caps.versions, kVersionMls10) || !listed(caps.cipher_suites, kSuite)) {
    return std::unexpected(
        invalid("A leaf node does not support the group's protocol version and cipher suite."));
  }
  if (!listed(caps.credentials, static_cast<std::uint16_t>(leaf.credential.credential_type))) {
    return std::unexpected(invalid("A leaf node's credential type is not in its capabilities."));
  }
  for (const auto& ext : leaf.extensions) {
    // Applies to the extensions the leaf itself carries: type 3 passes unlisted, while type 10
    // passes only if caps.extensions contains 10.
    if (ext.extension_type > kLastDefaultExtension && !listed(caps.extensions, ext.extension_type)) {
      return std::unexpected(
          invalid("Unsupported extensions found in the GroupContext or KeyPackage of another member."));
    }
  }
  if (const Extension* required = find_extension(group_extensions, ExtensionType::required_capabilities)) {
    // A required_capabilities extension that fails to decode rejects the leaf with that decoding
    // error instead of being skipped.
    auto needs = decode<RequiredCapabilities>(required->extension_data);
    if (!needs) return std::unexpected(needs.error());
    // Each required list must be fully covered; an empty list passes, since all_of of nothing is
    // true.
    const bool supported =
        std::all_of(needs->extension_types.begin(), needs->extension_types.end(),
                    [&](std::uint16_t t) { return t <= kLastDefaultExtension || listed(caps.extensions, t); }) &&
        std::all_of(needs->proposal_types.begin(), needs->proposal_types.end(),
                    [&](std::uint16_t t) { return t <= kLastDefaultProposal || listed(caps.proposals, t); }) &&
        std::all_of(needs->credential_types.begin(), needs->credential_types.end(),
                    [&](std::uint16_t t) { return listed(caps.credentials, t); });
    if (!supported) {
      return std::unexpected(invalid("A leaf node does not support the group's required capabilities."));
    }
  }
  return {};
}

Result<void> validate_tree_capabilities(const RatchetTree& tree, const Extensions& group_extensions) {
  // The first pass validates each present leaf and gathers the credential types in use. The second
  // pass needs the complete set, so it runs as a separate loop.
  std::set<std::uint16_t> in_use;
  for (std::uint32_t l = 0; l < tree.n_leaves(); ++l) {
    const LeafNode* leaf = tree.leaf(l);
    // Blank leaves are skipped in both passes.
    if (!leaf) continue;
    if (auto ok = validate_leaf_capabilities(*leaf, group_extensions); !ok) return ok;
    in_use.insert(static_cast<std::uint16_t>(leaf->credential.credential_type));
  }
  for (std::uint32_t l = 0; l < tree.n_leaves(); ++l) {
    const LeafNode* leaf = tree.leaf(l);
    if (!leaf) continue;
    for (auto type : in_use) {
      if (!listed(leaf->capabilities.credentials, type)) {
        return std::unexpected(
            invalid("A credential type in use is not supported by every member."));
      }
    }
  }
  return {};
}

Result<void> validate_new_leaves(const RatchetTree& tree, const std::vector<std::uint32_t>& leaves,
                                 const Extensions& group_extensions) {
  // The in-use set is built from the whole tree, and the new leaves are looked up in that same
  // tree, so each new leaf must also support the types of the other new leaves.
  std::set<std::uint16_t> in_use;
  for (std::uint32_t l = 0; l < tree.n_leaves(); ++l) {
    if (const LeafNode* leaf = tree.leaf(l)) {
      in_use.insert(static_cast<std::uint16_t>(leaf->credential.credential_type));
    }
  }
  std::set<std::uint16_t> new_types;
  for (auto l : leaves) {
    const LeafNode& leaf = *tree.leaf(l);
    if (auto ok = validate_leaf_capabilities(leaf, group_extensions); !ok) return ok;
    // Whereas validate_leaf_capabilities looks at the leaf's own extensions, this requires support
    // for each GroupContext extension type.
    for (const auto& ext : group_extensions) {
      if (!supports_extension(leaf, ext.extension_type)) {
        return std::unexpected(
            invalid("Unsupported extensions found in the GroupContext or KeyPackage of another member."));
      }
    }
    for (auto type : in_use) {
      if (!listed(leaf.capabilities.credentials, type)) {
        return std::unexpected(invalid("A credential type in use is not supported by every member."));
      }
    }
    new_types.insert(static_cast<std::uint16_t>(leaf.credential.credential_type));
  }
  // Members already in the group must support a credential type that only new leaves use.
  for (std::uint32_t l = 0; l < tree.n_leaves(); ++l) {
    const LeafNode* leaf = tree.leaf(l);
    if (!leaf) continue;
    for (auto type : new_types) {
      if (!listed(leaf->capabilities.credentials, type)) {
        return std::unexpected(invalid("A credential type in use is not supported by every member."));
      }
    }
  }
  return {};
}

bool supports_extension(const LeafNode& leaf, std::uint16_t extension_type) {
  return extension_type <= kLastDefaultExtension || listed(leaf.capabilities.extensions, extension_type);
}

bool lifetime_holds(const Lifetime& lifetime, std::uint64_t now) {
  // With not_before 100 and not_after 200, a now of 100 or 200 holds, while 99 or 201 does not.
  return lifetime.not_before <= now && now <= lifetime.not_after;
}

}  // namespace mls
