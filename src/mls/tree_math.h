#pragma once
// Index arithmetic of the left-balanced binary tree in its array representation: leaves
// at even node indices (leaf i is node 2i), parents at odd ones, a node's level being the
// number of trailing one bits of its index. Trees always have a power-of-two number of
// leaves; every function expects a node index below node_width(n_leaves).

#include <cstdint>
#include <optional>
#include <vector>

namespace mls::tree_math {

std::uint32_t level(std::uint32_t node);
// Number of nodes of a tree with n_leaves leaves (0 for an empty tree).
std::uint32_t node_width(std::uint32_t n_leaves);
std::uint32_t root(std::uint32_t n_leaves);

inline bool is_leaf(std::uint32_t node) { return node % 2 == 0; }
inline std::uint32_t leaf_to_node(std::uint32_t leaf) { return 2 * leaf; }
inline std::uint32_t node_to_leaf(std::uint32_t node) { return node / 2; }

// Children of a parent node; none for a leaf.
std::optional<std::uint32_t> left(std::uint32_t node);
std::optional<std::uint32_t> right(std::uint32_t node);
// None for the root (and for an index outside the tree).
std::optional<std::uint32_t> parent(std::uint32_t node, std::uint32_t n_leaves);
std::optional<std::uint32_t> sibling(std::uint32_t node, std::uint32_t n_leaves);

// The node's ancestors from its parent up to and including the root.
std::vector<std::uint32_t> direct_path(std::uint32_t node, std::uint32_t n_leaves);
// The siblings of the node and of each of its ancestors below the root.
std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t n_leaves);

// Whether `node` lies in the subtree rooted at `ancestor` (a node is in its own subtree).
bool in_subtree(std::uint32_t node, std::uint32_t ancestor);
// The lowest node whose subtree holds both.
std::uint32_t common_ancestor(std::uint32_t a, std::uint32_t b);

}  // namespace mls::tree_math
