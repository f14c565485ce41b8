/*
 * Tests RatchetTree on trees from the validation vectors. Tampered copies of a tree with unmerged
 * leaves must still build but fail validate with a fixed message. Node lists with the wrong shape
 * must not build at all. A series of removals, additions and updates must leave the cached tree
 * hash equal to the hash of the same tree rebuilt from its nodes.
 */
#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "mls/tree_math.h"

namespace mls {
namespace {

Bytes from_hex(const std::string& hex) {
  Bytes b(hex.size() / 2);
  for (std::size_t j = 0; j < b.size(); ++j) {
    // Each two-character pair is parsed base 16; std::stoi throws on a pair with no hex digit.
    b[j] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * j, 2), nullptr, 16));
  }
  return b;
}

struct VectorTree {
  RatchetTreeNodes nodes;
  Bytes group_id;
};

// A tree of the validation vectors: case 13 has unmerged leaves, case 11 is a full 64-leaf tree.
VectorTree vector_tree(std::size_t which) {
  std::ifstream in(std::string(ZANDREL_VECTORS_DIR) + "/mls/tree-validation.json");
  auto cases = nlohmann::json::parse(in);
  const auto& c = cases.at(which);
  return {*decode<RatchetTreeNodes>(from_hex(c.at("tree").get<std::string>())),
          from_hex(c.at("group_id").get<std::string>())};
}

LeafNode& leaf_at(RatchetTreeNodes& nodes, std::uint32_t leaf) {
  // Leaves sit at even node indices, so leaf n is node 2n.
  return std::get<LeafNode>(nodes[2 * leaf]->value);
}

TEST(RatchetTree, ValidationRefusesTamperedTrees) {
  const VectorTree base = vector_tree(13);
  // The untampered tree must validate, so every failure below comes from its mutation.
  ASSERT_TRUE(RatchetTree::from_nodes(base.nodes)->validate(base.group_id).has_value());

  const struct {
    const char* name;
    std::function<void(RatchetTreeNodes&)> mutate;
    std::string error;
  } cases[] = {
      {"leaf signature",
       [](RatchetTreeNodes& n) { leaf_at(n, 0).signature[5] ^= 1; },
       "The leaf node signature is not valid."},
      {"leaf content under signature",
       [](RatchetTreeNodes& n) { leaf_at(n, 0).capabilities.versions.push_back(1); },
       "The leaf node signature is not valid."},
      {"duplicate encryption key",
       [](RatchetTreeNodes& n) { leaf_at(n, 1).encryption_key = leaf_at(n, 0).encryption_key; },
       "The ratchet tree contains duplcate encryption keys"},
      {"duplicate signature key",
       [](RatchetTreeNodes& n) { leaf_at(n, 1).signature_key = leaf_at(n, 0).signature_key; },
       "The ratchet tree contains duplcate signature keys"},
      {"parent hash",
       [](RatchetTreeNodes& n) {
         for (auto& node : n) {
           // The first parent node with a non-empty parent hash gets one bit flipped; the case
           // fails outright if the tree has none.
           if (auto* p = node ? std::get_if<ParentNode>(&node->value) : nullptr;
               p && !p->parent_hash.empty()) {
             p->parent_hash[0] ^= 1;
             return;
           }
         }
         FAIL() << "fixture has no parent with a parent hash";
       },
       "The parent hashes of the ratchet tree are not valid."},
      {"unmerged leaf outside the subtree",
       [](RatchetTreeNodes& n) { std::get<ParentNode>(n[1]->value).unmerged_leaves.push_back(3); },
       "A parent node has an unmerged leaf that is not a descendant of the node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RatchetTreeNodes nodes = base.nodes;
    c.mutate(nodes);
    // Each tampered list still has the shape of a tree, so from_nodes accepts it and only validate
    // can refuse it.
    auto tree = RatchetTree::from_nodes(nodes);
    ASSERT_TRUE(tree.has_value());
    auto result = tree->validate(base.group_id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
  }
}

TEST(RatchetTree, NodeListsThatCannotBeATreeAreRefused) {
  const VectorTree base = vector_tree(1);
  RatchetTreeNodes trailing_blank = base.nodes;
  // A blank node at the end makes the list one longer than any tree with this many leaves allows.
  trailing_blank.push_back(std::nullopt);
  RatchetTreeNodes leaf_in_parent_slot = base.nodes;
  // Slot 1 is a parent position, so copying the leaf from slot 0 into it breaks the layout.
  leaf_in_parent_slot[1] = leaf_in_parent_slot[0];
  for (const auto* nodes : {&trailing_blank, &leaf_in_parent_slot}) {
    EXPECT_FALSE(RatchetTree::from_nodes(*nodes).has_value());
  }
  EXPECT_FALSE(RatchetTree::from_nodes({}).has_value());
}

// The cached hashes after a series of changes equal those of the same tree built afresh.
TEST(RatchetTree, CachedTreeHashFollowsEveryChange) {
  const VectorTree base = vector_tree(11);
  auto tree = *RatchetTree::from_nodes(base.nodes);
  const LeafNode sample = *tree.leaf(3);
  // Rebuilding from to_nodes starts with an empty cache, so its hash is computed from scratch.
  auto fresh_hash = [&] { return RatchetTree::from_nodes(tree.to_nodes())->tree_hash(); };

  (void)tree.tree_hash();  // fill the cache
  tree.remove_leaf(5);
  EXPECT_EQ(tree.tree_hash(), fresh_hash());
  LeafNode changed = sample;
  changed.encryption_key[0] ^= 1;
  // add_leaf returns the index it used, and leaf 5, emptied above, is the leftmost blank.
  EXPECT_EQ(tree.add_leaf(changed), 5u);  // leftmost blank
  EXPECT_EQ(tree.tree_hash(), fresh_hash());
  tree.update_leaf(9, sample);
  EXPECT_EQ(tree.tree_hash(), fresh_hash());
  // Emptying the right half shrinks the tree; adding past the end grows it again.
  for (std::uint32_t l = 32; l < 64; ++l) tree.remove_leaf(l);
  EXPECT_EQ(tree.n_leaves(), 32u);
  EXPECT_EQ(tree.tree_hash(), fresh_hash());
  // The first add has no blank to reuse, so it goes to index 32 and grows the tree back to 64
  // leaves; the second takes 33, making 34 members.
  for (int i = 0; i < 2; ++i) tree.add_leaf(changed);
  EXPECT_EQ(tree.n_leaves(), 64u);
  EXPECT_EQ(tree.member_count(), 34u);
  EXPECT_EQ(tree.tree_hash(), fresh_hash());
}

}  // namespace
}  // namespace mls
