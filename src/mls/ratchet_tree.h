#pragma once
// The public ratchet tree of an epoch: leaf and parent nodes in array order, blanks,
// unmerged leaves, resolutions, tree hashes (cached per node, so that changing one path
// rehashes only that path) and parent hashes, and the checks a received tree must pass.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/tree_node.h"

namespace mls {

class RatchetTree {
 public:
  RatchetTree() = default;

  // A tree from the ratchet_tree extension's node list, padded with blanks to a full
  // width. Refuses an empty list and one whose last node is blank.
  [[nodiscard]] static Result<RatchetTree> from_nodes(RatchetTreeNodes nodes);
  // The node list for the ratchet_tree extension, trailing blanks removed.
  [[nodiscard]] RatchetTreeNodes to_nodes() const;
  // The same list encoded, without copying the nodes.
  [[nodiscard]] Result<Bytes> encode_nodes() const;

  [[nodiscard]] std::uint32_t n_leaves() const { return n_leaves_; }
  [[nodiscard]] std::uint32_t width() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // Null for a blank node.
  [[nodiscard]] const Node* node(std::uint32_t index) const { return nodes_[index].get(); }
  [[nodiscard]] bool is_blank(std::uint32_t index) const { return !nodes_[index]; }
  // Null for a blank or out-of-range leaf.
  [[nodiscard]] const LeafNode* leaf(std::uint32_t leaf_index) const;
  [[nodiscard]] const ParentNode* parent_node(std::uint32_t node_index) const;
  // Number of non-blank leaves.
  [[nodiscard]] std::uint32_t member_count() const;

  // Puts a new member into the leftmost blank leaf, growing the tree when there is none,
  // and records it as unmerged in every non-blank parent above it. Returns its leaf index.
  std::uint32_t add_leaf(LeafNode leaf);
  // Replaces a member's leaf and blanks its direct path.
  void update_leaf(std::uint32_t leaf_index, LeafNode leaf);
  // Blanks a member's leaf and direct path, then drops blank right halves of the tree.
  void remove_leaf(std::uint32_t leaf_index);
  // Direct writes for path updates.
  void set_leaf(std::uint32_t leaf_index, LeafNode leaf);
  void set_parent(std::uint32_t node_index, ParentNode parent);
  void blank(std::uint32_t node_index);
  // Halves the tree while its right half is all blank.
  void truncate();

  // Node indices of the resolution of `node`.
  [[nodiscard]] std::vector<std::uint32_t> resolution(std::uint32_t node_index) const;
  // The direct path of a leaf without the nodes whose child off the path has an empty
  // resolution.
  [[nodiscard]] std::vector<std::uint32_t> filtered_direct_path(std::uint32_t leaf_index) const;
  // For each node of the filtered direct path, the copath child whose resolution is used.
  [[nodiscard]] std::vector<std::uint32_t> filtered_copath(std::uint32_t leaf_index) const;

  [[nodiscard]] Bytes tree_hash() const;
  [[nodiscard]] Bytes tree_hash(std::uint32_t node_index) const;
  // Hash(ParentHashInput) of parent node `parent_index` for its child on the other side of
  // `sibling_index`, whose original tree hash leaves out the parent's unmerged leaves.
  [[nodiscard]] Bytes parent_hash(std::uint32_t parent_index, std::uint32_t sibling_index) const;
  // The same with the parent's key and parent hash given (for a path being built).
  [[nodiscard]] Bytes parent_hash(BytesView encryption_key, BytesView parent_parent_hash,
                                  std::uint32_t sibling_index,
                                  const std::vector<std::uint32_t>& excluded_leaves) const;

  // Every non-blank parent node is reached by a valid parent-hash link from below.
  [[nodiscard]] bool parent_hashes_valid() const;

  // The structural checks of a tree received from outside: unmerged leaves, duplicate keys,
  // parent hashes, and each leaf's signature (with `group_id` for update and commit
  // leaves). Lifetimes and capabilities are the caller's checks. The signatures are
  // checked on up to `max_threads` threads (0: one per hardware thread).
  [[nodiscard]] Result<void> validate(BytesView group_id, unsigned max_threads = 0) const;

 private:
  void set_node(std::uint32_t index, std::shared_ptr<const Node> node);
  void invalidate(std::uint32_t index);
  void grow();
  Bytes hash_node(std::uint32_t index, const std::vector<std::uint32_t>& excluded) const;

  // Nodes are immutable once in the tree and shared between copies, so that the next
  // epoch's tree costs one pointer per node rather than a deep copy of every leaf.
  std::vector<std::shared_ptr<const Node>> nodes_;
  std::uint32_t n_leaves_ = 0;
  // Tree hash of each node's subtree, when computed.
  struct CachedHash {
    std::array<std::uint8_t, 32> hash{};
    bool valid = false;
  };
  mutable std::vector<CachedHash> hash_cache_;
};

}  // namespace mls
