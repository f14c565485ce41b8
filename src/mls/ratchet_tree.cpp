/*
 * Implements RatchetTree over a flat array of shared immutable nodes, with a per-node tree-hash
 * cache that each mutation keeps current by invalidating the changed node and its ancestors. Path
 * mutators reset nodes directly and then call set_leaf or blank, whose invalidation walk covers
 * the whole direct path. Hashing recurses through hash_node, which reuses cached hashes except in
 * subtrees holding excluded leaves; parent_hash and parent_hashes_valid build on it. validate runs
 * unmerged-leaf, key-uniqueness, signature and parent-hash checks in that order and returns the
 * first failure.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>
#include <set>

#include "mls/crypto.h"
#include "mls/crypto_labeled.h"
#include "mls/tree_math.h"

namespace mls {

namespace tm = tree_math;

namespace {

// Structural faults of a tree are validation errors; a bad signature is reported as a crypto error
// instead.
Error tree_error(std::string text) { return Error(ErrorKind::Validation, std::move(text)); }

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

using Hash = std::array<std::uint8_t, kHashLength>;

Hash digest(BytesView data) {
  const Bytes h = sha256(data);
  Hash out;
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// The tree hash of an entirely blank subtree depends only on its root's index, so the
// blank right half of a grown tree takes its hashes from this table instead of hashing
// every node again. Per thread, computed up to the widest tree seen.
const std::vector<Hash>& blank_subtree_hashes(std::uint32_t width) {
  // thread_local gives each thread its own table, so no locking is needed. The table only grows,
  // and a request for a smaller width gets the longer table, whose prefix holds the same hashes
  // because a blank subtree's hash depends only on its root index.
  thread_local std::vector<Hash> table;
  if (table.size() >= width) return table;
  std::vector<Hash> hashes(width);
  // Leaves sit at even indices; a blank leaf is hashed as its type, its leaf index and a false
  // presence flag.
  for (std::uint32_t x = 0; x < width; x += 2) {
    Writer w(8);
    w.u8(static_cast<std::uint8_t>(NodeType::leaf));
    w.u32(tm::node_to_leaf(x));
    w.boolean(false);
    hashes[x] = digest(w.bytes());
  }
  // Fills one level per pass, bottom up: level k starts at index 2^k − 1 and repeats every
  // 2^(k+1), so 1, 5, 9, … then 3, 11, … then 7, …; each pass reads children written by the pass
  // before.
  for (std::uint32_t step = 4, first = 1; first < width; step *= 2, first = first * 2 + 1) {
    for (std::uint32_t x = first; x < width; x += step) {
      Writer w(80);
      w.u8(static_cast<std::uint8_t>(NodeType::parent));
      w.boolean(false);
      w.opaque(hashes[*tm::left(x)]);
      w.opaque(hashes[*tm::right(x)]);
      hashes[x] = digest(w.bytes());
    }
  }
  table = std::move(hashes);
  return table;
}

}  // namespace

Result<RatchetTree> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  if (nodes.empty()) return std::unexpected(tree_error("The ratchet tree is empty."));
  if (!nodes.back()) return std::unexpected(tree_error("The ratchet tree ends in a blank node."));
  if (nodes.size() % 2 == 0) {
    return std::unexpected(tree_error("The ratchet tree has an even number of nodes."));
  }
  RatchetTree tree;
  // Finds the smallest power of two whose full width holds the list, refusing to double past 2^30
  // leaves so that the count stays within 32 bits.
  std::uint32_t n_leaves = 1;
  while (tm::node_width(n_leaves) < nodes.size()) {
    if (n_leaves >= (1u << 30)) return std::unexpected(tree_error("The ratchet tree is too large."));
    n_leaves *= 2;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // Even positions must hold leaves and odd positions parents; blanks are accepted at either.
    const bool leaf_position = i % 2 == 0;
    if (leaf_position != (nodes[i]->node_type() == NodeType::leaf)) {
      return std::unexpected(tree_error("A node of the ratchet tree has the wrong type for its position."));
    }
  }
  tree.n_leaves_ = n_leaves;
  tree.nodes_.resize(tm::node_width(n_leaves));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Positions past the received list stay blank, padding the tree to its full width.
    if (nodes[i]) tree.nodes_[i] = std::make_shared<const Node>(std::move(*nodes[i]));
  }
  // Every cache entry starts invalid, so the first tree_hash computes every node.
  tree.hash_cache_.assign(tree.nodes_.size(), CachedHash{});
  return tree;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  // Trims back to the last non-blank node: a seven-node array with nodes only at 0, 1 and 2 yields
  // three entries.
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  RatchetTreeNodes out(end);
  for (std::size_t i = 0; i < end; ++i) {
    if (nodes_[i]) out[i] = *nodes_[i];
  }
  return out;
}

Result<Bytes> RatchetTree::encode_nodes() const {
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  Writer w(end * 160);
  w.vector([&] {
    for (std::size_t i = 0; i < end; ++i) {
      // Each entry is a presence flag followed by the node when present, all inside one vector.
      w.boolean(nodes_[i] != nullptr);
      if (nodes_[i]) write(w, *nodes_[i]);
    }
  });
  return w.finish();
}

const LeafNode* RatchetTree::leaf(std::uint32_t leaf_index) const {
  // A range check comes first so that an out-of-range index returns null instead of reading past
  // nodes_.
  if (leaf_index >= n_leaves_) return nullptr;
  const auto& n = nodes_[tm::leaf_to_node(leaf_index)];
  return n ? n->leaf() : nullptr;
}

const ParentNode* RatchetTree::parent_node(std::uint32_t node_index) const {
  if (node_index >= nodes_.size()) return nullptr;
  const auto& n = nodes_[node_index];
  return n ? n->parent() : nullptr;
}

std::uint32_t RatchetTree::member_count() const {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < n_leaves_; ++i) count += leaf(i) != nullptr;
  return count;
}

void RatchetTree::invalidate(std::uint32_t index) {
  // Walks from the node to the root, where tm::parent returns nothing and ends the loop; every
  // ancestor's hash covers this node, so each one goes stale.
  for (std::optional<std::uint32_t> i = index; i; i = tm::parent(*i, n_leaves_)) {
    hash_cache_[*i].valid = false;
  }
}

void RatchetTree::set_node(std::uint32_t index, std::shared_ptr<const Node> node) {
  nodes_[index] = std::move(node);
  invalidate(index);
}

void RatchetTree::set_leaf(std::uint32_t leaf_index, LeafNode leaf) {
  set_node(tm::leaf_to_node(leaf_index), std::make_shared<const Node>(Node{std::move(leaf)}));
}

void RatchetTree::set_parent(std::uint32_t node_index, ParentNode parent) {
  set_node(node_index, std::make_shared<const Node>(Node{std::move(parent)}));
}

void RatchetTree::blank(std::uint32_t node_index) { set_node(node_index, nullptr); }

void RatchetTree::grow() {
  // The old tree becomes the left half; its cached subtree hashes stay valid.
  const auto old_width = static_cast<std::uint32_t>(nodes_.size());
  // Doubles the leaf count, with 0 becoming 1, and the new root lands at index old_width: going
  // from 2 to 4 leaves widens 3 nodes to 7 with root 3.
  n_leaves_ = n_leaves_ == 0 ? 1 : n_leaves_ * 2;
  nodes_.resize(tm::node_width(n_leaves_));
  hash_cache_.resize(nodes_.size());
  // Only the new root spans both halves; the root has no parent, so this marks just that one
  // entry.
  invalidate(tm::root(n_leaves_));
  // The new right half is blank.
  if (old_width > 0) {
    // Indices old_width + 1 to the end form the blank right half, so their entries are copied from
    // the table and marked valid without recursion; a tree grown from zero leaves has no right
    // half.
    const auto& blank = blank_subtree_hashes(width());
    for (std::uint32_t i = old_width + 1; i < width(); ++i) hash_cache_[i] = {blank[i], true};
  }
}

std::uint32_t RatchetTree::add_leaf(LeafNode leaf) {
  std::uint32_t index = 0;
  while (index < n_leaves_ && !is_blank(tm::leaf_to_node(index))) ++index;
  if (index == n_leaves_) grow();
  const std::uint32_t node = tm::leaf_to_node(index);
  // Each non-blank ancestor is copied, because nodes are immutable and may be shared with other
  // trees, and the copy lists the new leaf as unmerged. The direct write skips set_node's walk,
  // which set_leaf below performs over this same path.
  for (auto p : tm::direct_path(node, n_leaves_)) {
    if (const ParentNode* old = parent_node(p)) {
      ParentNode changed = *old;
      changed.unmerged_leaves.push_back(index);
      nodes_[p] = std::make_shared<const Node>(Node{std::move(changed)});
      hash_cache_[p].valid = false;
    }
  }
  set_leaf(index, std::move(leaf));
  return index;
}

void RatchetTree::update_leaf(std::uint32_t leaf_index, LeafNode leaf) {
  const std::uint32_t node = tm::leaf_to_node(leaf_index);
  // The path is dropped without invalidation because set_leaf then invalidates the leaf and every
  // ancestor, which is exactly this direct path.
  for (auto p : tm::direct_path(node, n_leaves_)) nodes_[p].reset();
  set_leaf(leaf_index, std::move(leaf));
}

void RatchetTree::remove_leaf(std::uint32_t leaf_index) {
  const std::uint32_t node = tm::leaf_to_node(leaf_index);
  for (auto p : tm::direct_path(node, n_leaves_)) nodes_[p].reset();
  // blank() invalidates the leaf and its path; truncate then shrinks the tree, for example halving
  // four leaves to two when leaves 2 and 3 are both blank, and further if leaf 1 is blank too.
  blank(node);
  truncate();
}

void RatchetTree::truncate() {
  // Never shrinks below one leaf. The new root is the old left child, whose cached hash covers
  // only the kept half and so stays usable.
  while (n_leaves_ > 1) {
    const std::uint32_t half = n_leaves_ / 2;
    bool right_blank = true;
    for (std::uint32_t i = half; i < n_leaves_ && right_blank; ++i) {
      right_blank = is_blank(tm::leaf_to_node(i));
    }
    if (!right_blank) break;
    n_leaves_ = half;
    nodes_.resize(tm::node_width(n_leaves_));
    hash_cache_.resize(nodes_.size());
  }
}

// Depth-first with an explicit stack: a non-blank node adds itself and, for a parent, its unmerged
// leaves as node indices; a blank parent is replaced by its children; a blank leaf adds nothing. A
// blank node 1 over a present leaf 0 and a blank leaf 2 gives [0].
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t node_index) const {
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> stack{node_index};
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    if (const Node* node = nodes_[n].get()) {
      out.push_back(n);
      if (const auto* p = node->parent()) {
        for (auto l : p->unmerged_leaves) out.push_back(tm::leaf_to_node(l));
      }
    } else if (!tm::is_leaf(n)) {
      // Right first, so that the left side comes off the stack first.
      stack.push_back(*tm::right(n));
      stack.push_back(*tm::left(n));
    }
  }
  return out;
}

std::vector<std::uint32_t> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<std::uint32_t> out;
  std::uint32_t child = tm::leaf_to_node(leaf_index);
  // Walks the direct path while tracking the child below each step, and keeps a parent only if
  // that child's sibling has a non-empty resolution.
  for (auto p : tm::direct_path(child, n_leaves_)) {
    const std::uint32_t sib = *tm::sibling(child, n_leaves_);
    if (!resolution(sib).empty()) out.push_back(p);
    child = p;
  }
  return out;
}

std::vector<std::uint32_t> RatchetTree::filtered_copath(std::uint32_t leaf_index) const {
  std::vector<std::uint32_t> out;
  std::uint32_t child = tm::leaf_to_node(leaf_index);
  // Uses the same walk as filtered_direct_path but records the sibling, so the two lists line up
  // entry for entry.
  for (auto p : tm::direct_path(child, n_leaves_)) {
    const std::uint32_t sib = *tm::sibling(child, n_leaves_);
    if (!resolution(sib).empty()) out.push_back(sib);
    child = p;
  }
  return out;
}

Bytes RatchetTree::hash_node(std::uint32_t index,
                             const std::vector<std::uint32_t>& excluded) const {
  // Only subtrees that hold an excluded leaf differ from the cached hashes.
  bool affected = false;
  // A subtree counts as affected when any excluded leaf lies in it; its hash then differs from the
  // plain tree hash and is neither read from nor stored in the cache.
  for (auto l : excluded) affected = affected || tm::in_subtree(tm::leaf_to_node(l), index);
  if (!affected && hash_cache_[index].valid) {
    return Bytes(hash_cache_[index].hash.begin(), hash_cache_[index].hash.end());
  }

  Writer w(512);
  const Node* node = nodes_[index].get();
  if (tm::is_leaf(index)) {
    const std::uint32_t leaf_index = tm::node_to_leaf(index);
    w.u8(static_cast<std::uint8_t>(NodeType::leaf));
    w.u32(leaf_index);
    // An excluded leaf is written exactly like a blank one.
    const bool present = node && !contains(excluded, leaf_index);
    w.boolean(present);
    if (present) write(w, *node->leaf());
  } else {
    w.u8(static_cast<std::uint8_t>(NodeType::parent));
    w.boolean(node != nullptr);
    if (node) {
      const ParentNode& p = *node->parent();
      w.opaque(p.encryption_key);
      w.opaque(p.parent_hash);
      w.vector([&] {
        // Excluded leaves are also dropped from the parent's unmerged list.
        for (auto l : p.unmerged_leaves) {
          if (!contains(excluded, l)) w.u32(l);
        }
      });
    }
    // Children are hashed with the same exclusions; unaffected ones come from the cache, so after
    // a path change only that path is rehashed.
    w.opaque(hash_node(*tm::left(index), excluded));
    w.opaque(hash_node(*tm::right(index), excluded));
  }
  Bytes hash = sha256(w.bytes());
  if (!affected) {
    std::copy(hash.begin(), hash.end(), hash_cache_[index].hash.begin());
    hash_cache_[index].valid = true;
  }
  return hash;
}

Bytes RatchetTree::tree_hash() const {
  // With no leaves there is no root, and the tree hash is empty bytes.
  if (n_leaves_ == 0) return {};
  return tree_hash(tm::root(n_leaves_));
}

Bytes RatchetTree::tree_hash(std::uint32_t node_index) const { return hash_node(node_index, {}); }

Bytes RatchetTree::parent_hash(BytesView encryption_key, BytesView parent_parent_hash,
                               std::uint32_t sibling_index,
                               const std::vector<std::uint32_t>& excluded_leaves) const {
  // Hashes the parent's key, the parent's own parent hash, and the sibling subtree's tree hash
  // computed without the excluded leaves.
  Writer w(128);
  w.opaque(encryption_key);
  w.opaque(parent_parent_hash);
  w.opaque(hash_node(sibling_index, excluded_leaves));
  return sha256(w.bytes());
}

Bytes RatchetTree::parent_hash(std::uint32_t parent_index, std::uint32_t sibling_index) const {
  const ParentNode* p = parent_node(parent_index);
  // A blank parent yields empty bytes; otherwise the parent's own unmerged leaves are the ones
  // left out of the sibling's hash.
  if (!p) return {};
  return parent_hash(p->encryption_key, p->parent_hash, sibling_index, p->unmerged_leaves);
}

bool RatchetTree::parent_hashes_valid() const {
  // Parents sit at odd indices, and each non-blank one must be linked from at least one of its two
  // children.
  for (std::uint32_t index = 1; index < nodes_.size(); index += 2) {
    const ParentNode* p = parent_node(index);
    if (!p) continue;
    bool linked = false;
    for (int side = 0; side < 2 && !linked; ++side) {
      const std::uint32_t child = side == 0 ? *tm::left(index) : *tm::right(index);
      const std::uint32_t sib = side == 0 ? *tm::right(index) : *tm::left(index);
      // The child's resolution must be one node D plus exactly the parent's unmerged
      // leaves below the child, and D must carry this parent's hash.
      std::vector<std::uint32_t> unmerged_below;
      for (auto l : p->unmerged_leaves) {
        if (tm::in_subtree(tm::leaf_to_node(l), child)) unmerged_below.push_back(tm::leaf_to_node(l));
      }
      const auto res = resolution(child);
      // A resolution of the wrong size rules this side out at once.
      if (res.size() != unmerged_below.size() + 1) continue;
      const Bytes expected = parent_hash(index, sib);
      // Only the first resolution node outside unmerged_below is taken as D, and the break ends
      // the search whether or not it links. A leaf D carries a parent hash only when its source is
      // commit; otherwise d_hash stays null and the link fails.
      for (auto d : res) {
        if (contains(unmerged_below, d)) continue;
        const Node* dn = nodes_[d].get();
        const Bytes* d_hash = nullptr;
        if (const auto* dl = dn->leaf()) {
          if (dl->leaf_node_source == LeafNodeSource::commit) d_hash = &dl->parent_hash;
        } else {
          d_hash = &dn->parent()->parent_hash;
        }
        std::vector<std::uint32_t> rest;
        for (auto r : res) if (r != d) rest.push_back(r);
        // Both lists are sorted so that the comparison ignores order.
        std::sort(rest.begin(), rest.end());
        std::sort(unmerged_below.begin(), unmerged_below.end());
        linked = d_hash && *d_hash == expected && rest == unmerged_below;
        break;
      }
    }
    if (!linked) return false;
  }
  return true;
}

Result<void> RatchetTree::validate(BytesView group_id, unsigned max_threads) const {
  // Unmerged leaves: below their parent, present, and listed on every node in between.
  for (std::uint32_t index = 1; index < nodes_.size(); index += 2) {
    const ParentNode* p = parent_node(index);
    if (!p) continue;
    for (auto l : p->unmerged_leaves) {
      const std::uint32_t ln = tm::leaf_to_node(l);
      if (l >= n_leaves_ || !tm::in_subtree(ln, index) || !leaf(l)) {
        return std::unexpected(
            tree_error("A parent node has an unmerged leaf that is not a descendant of the node"));
      }
      // Checks from the leaf's parent up to, but not including, this parent; blank nodes in
      // between are skipped.
      for (auto a = tm::parent(ln, n_leaves_); a && *a != index; a = tm::parent(*a, n_leaves_)) {
        const ParentNode* between = parent_node(*a);
        if (between && !contains(between->unmerged_leaves, l)) {
          return std::unexpected(tree_error(
              "Found a path from a parent with an unmerged leaf to the leaf with nodes that do "
              "not have that as a leaf"));
        }
      }
    }
  }

  // Encryption keys must be unique across leaves and parents together, signature keys only across
  // leaves; the first duplicate in index order is reported.
  std::set<Bytes> encryption_keys;
  std::set<Bytes> signature_keys;
  for (std::uint32_t index = 0; index < nodes_.size(); ++index) {
    const Node* n = nodes_[index].get();
    if (!n) continue;
    const Bytes& key = n->leaf() ? n->leaf()->encryption_key : n->parent()->encryption_key;
    if (!encryption_keys.insert(key).second) {
      return std::unexpected(tree_error("The ratchet tree contains duplcate encryption keys"));
    }
    if (const auto* l = n->leaf(); l && !signature_keys.insert(l->signature_key).second) {
      return std::unexpected(tree_error("The ratchet tree contains duplcate signature keys"));
    }
  }

  // Leaf signatures dominate the cost of a large tree; they are checked as one batch.
  std::vector<Bytes> tbs;
  std::vector<SignatureCheck> checks;
  tbs.reserve(n_leaves_);
  for (std::uint32_t l = 0; l < n_leaves_; ++l) {
    if (const LeafNode* node = leaf(l)) tbs.push_back(leaf_node_tbs(*node, group_id, l));
  }
  // Both loops skip the same blank leaves, so the counter i picks the tbs entry built for the i-th
  // present leaf.
  for (std::uint32_t l = 0, i = 0; l < n_leaves_; ++l) {
    if (const LeafNode* node = leaf(l)) checks.push_back({node->signature_key, tbs[i++], node->signature});
  }
  if (verify_all_with_label("LeafNodeTBS", checks, max_threads)) {
    return std::unexpected(Error(ErrorKind::Crypto, "The leaf node signature is not valid."));
  }
  if (!parent_hashes_valid()) {
    return std::unexpected(tree_error("The parent hashes of the ratchet tree are not valid."));
  }
  return {};
}

}  // namespace mls
