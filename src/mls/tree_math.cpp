/*
 * Computes positions in the array-laid-out binary tree with bit operations alone. A node's level
 * comes from its trailing one bits, and children and parent come from flipping bits at that level.
 * Path, copath and subtree queries build on parent and sibling.
 */
#include "mls/tree_math.h"

#include <algorithm>
#include <bit>

namespace mls::tree_math {

std::uint32_t level(std::uint32_t node) {
  return static_cast<std::uint32_t>(std::countr_one(node));
}

std::uint32_t node_width(std::uint32_t n_leaves) {
  return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1;
}

std::uint32_t root(std::uint32_t n_leaves) {
  const std::uint32_t width = node_width(n_leaves);
  if (width == 0) return 0;
  // The root is the largest 2^k - 1 within the width. For 4 leaves: width 7, bit_width 3, so (8 >>
  // 1) - 1 = 3.
  return (std::uint32_t{1} << std::bit_width(width) >> 1) - 1;
}

// For node 3 (level 2), left gives 3 ^ 2 = 1 and right gives 3 ^ 6 = 5.
std::optional<std::uint32_t> left(std::uint32_t node) {
  const std::uint32_t k = level(node);
  if (k == 0) return std::nullopt;
  return node ^ (std::uint32_t{1} << (k - 1));
}

std::optional<std::uint32_t> right(std::uint32_t node) {
  const std::uint32_t k = level(node);
  if (k == 0) return std::nullopt;
  return node ^ (std::uint32_t{3} << (k - 1));
}

std::optional<std::uint32_t> parent(std::uint32_t node, std::uint32_t n_leaves) {
  if (node >= node_width(n_leaves) || node == root(n_leaves)) return std::nullopt;
  const std::uint32_t k = level(node);
  // b is 1 for a right child. Node 5 (level 1) has b 1 and parent (5 | 2) ^ 4 = 3; node 1 has b 0
  // and parent 1 | 2 = 3.
  const std::uint32_t b = (node >> (k + 1)) & 1;
  return (node | (std::uint32_t{1} << k)) ^ (b << (k + 1));
}

std::optional<std::uint32_t> sibling(std::uint32_t node, std::uint32_t n_leaves) {
  const auto p = parent(node, n_leaves);
  if (!p) return std::nullopt;
  return node < *p ? right(*p) : left(*p);
}

std::vector<std::uint32_t> direct_path(std::uint32_t node, std::uint32_t n_leaves) {
  std::vector<std::uint32_t> path;
  for (auto p = parent(node, n_leaves); p; p = parent(*p, n_leaves)) path.push_back(*p);
  return path;
}

std::vector<std::uint32_t> copath(std::uint32_t node, std::uint32_t n_leaves) {
  std::vector<std::uint32_t> path;
  for (auto x = std::optional(node); x; x = parent(*x, n_leaves)) {
    if (auto s = sibling(*x, n_leaves)) path.push_back(*s);
  }
  return path;
}

bool in_subtree(std::uint32_t node, std::uint32_t ancestor) {
  // A level-k node has its k low bits set, so it is at least half and the subtraction cannot wrap.
  // Ancestor 3 spans nodes 0 to 6.
  const std::uint32_t half = (std::uint32_t{1} << level(ancestor)) - 1;
  return node >= ancestor - half && node <= ancestor + half;
}

std::uint32_t common_ancestor(std::uint32_t a, std::uint32_t b) {
  // Both indices agree above the level where they first differ; that prefix with the
  // lower bits set to 0111... is the common ancestor.
  std::uint32_t k = std::max(level(a), level(b));
  while (k < 30 && (a >> (k + 1)) != (b >> (k + 1))) ++k;
  const std::uint32_t prefix = (a >> (k + 1)) << (k + 1);
  return prefix | ((std::uint32_t{1} << k) - 1);
}

}  // namespace mls::tree_math
