#pragma once
// The checks a member's leaf must pass against the group besides its signature: the
// group's version, cipher suite and required capabilities, its own extensions and
// credential listed in its capabilities, and a credential type every member supports.

#include <cstdint>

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
// A key-package leaf is usable between not_before and not_after, both inclusive.
[[nodiscard]] bool lifetime_holds(const Lifetime& lifetime, std::uint64_t now);

}  // namespace mls
