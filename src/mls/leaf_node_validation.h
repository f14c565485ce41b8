#pragma once
// The checks a member's leaf must pass against the group besides its signature: the
// group's version, cipher suite and required capabilities, its own extensions and
// credential listed in its capabilities, and a credential type every member supports.

#include <cstdint>
#include <vector>

#include "mls/extension.h"
#include "mls/leaf_node.h"
#include "mls/ratchet_tree.h"

namespace mls {

// One leaf on its own, for a group with the given GroupContext extensions.
[[nodiscard]] Result<void> validate_leaf_capabilities(const LeafNode& leaf,
                                                      const Extensions& group_extensions);
// Every leaf of a tree, and that each credential type in use is supported by every
// member.
[[nodiscard]] Result<void> validate_tree_capabilities(const RatchetTree& tree,
                                                      const Extensions& group_extensions);
// Leaves a commit puts into `tree`: each on its own, every credential type in use
// supported by them and theirs by every member, and the group's extensions supported.
[[nodiscard]] Result<void> validate_new_leaves(const RatchetTree& tree,
                                               const std::vector<std::uint32_t>& leaves,
                                               const Extensions& group_extensions);
// Whether a member can take part in a group using this extension type (the default
// types need not be listed).
[[nodiscard]] bool supports_extension(const LeafNode& leaf, std::uint16_t extension_type);
// A key-package leaf is usable between not_before and not_after, both inclusive.
[[nodiscard]] bool lifetime_holds(const Lifetime& lifetime, std::uint64_t now);

}  // namespace mls
