/*
 * Exercises TreeKEM update paths on a small group whose public tree and every member's private
 * keys are kept together in Group. Group::add appends a leaf with fresh HPKE and signature keys
 * drawn from one seeded source. Group::commit runs the committer's prepare then encrypt steps, has
 * each other member merge and decrypt the path on its own copy of the pre-commit tree, and then
 * gives the committer its new path keys. The tests check who a path reaches, that threaded
 * encryption gives the same bytes as one thread, and that broken paths are refused without side
 * effects.
 */
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "mls/hex_util.h"
#include "mls/tree_math.h"

namespace mls {
namespace {

using test::ascii;

// A group's public tree with every member's private keys, grown through add_leaf.
struct Group {
  RatchetTree tree;
  // Keyed by leaf index; commit replaces the committer's entry with the keys made for its new
  // path, so that member can decrypt later commits by others.
  std::map<std::uint32_t, TreePrivateKeys> keys;
  std::map<std::uint32_t, SignatureKeyPair> signers;
  // One seeded source feeds every key and encryption, so runs repeat; adding or reordering calls
  // shifts every later value.
  DeterministicRandom random{11};
  Bytes group_id = ascii("group");

  // Returns whatever index add_leaf picks; insert_or_assign replaces any keys or signer already
  // held under that index.
  std::uint32_t add() {
    auto hpke = *generate_hpke_key_pair(random);
    auto signer = *generate_signature_key_pair(random);
    LeafNode leaf;
    leaf.encryption_key = hpke.public_key;
    leaf.signature_key = signer.public_key;
    leaf.credential = Credential::basic(ascii("member"));
    const std::uint32_t index = tree.add_leaf(leaf);
    keys.insert_or_assign(index, TreePrivateKeys(index, std::move(hpke)));
    signers.insert_or_assign(index, std::move(signer));
    return index;
  }

  // Inside commit this is read from the committer's tree after prepare_update_path, and each
  // receiver's merged tree is checked to hash the same, so both sides derive from equal bytes.
  Bytes context() const { return tree.tree_hash(); }  // stands in for the GroupContext

  // `sender` commits with a path; the others take it in. Returns the committer's path.
  UpdatePath commit(std::uint32_t sender, const std::vector<std::uint32_t>& new_leaves = {}) {
    // Receivers start from this copy because the committer's tree is changed by the prepare and
    // encrypt calls below.
    RatchetTree before = tree;
    auto prepared = prepare_update_path(tree, sender, *tree.leaf(sender),
                                        signers.at(sender).private_key.span(), group_id, random);
    EXPECT_TRUE(prepared);
    EXPECT_TRUE(encrypt_update_path(tree, *prepared, context(), new_leaves, random));
    for (auto& [index, own] : keys) {
      if (index == sender) continue;
      RatchetTree theirs = before;
      EXPECT_TRUE(merge_update_path(theirs, sender, prepared->path, group_id));
      EXPECT_EQ(theirs.tree_hash(), tree.tree_hash());
      // A leaf the same commit adds gets no ciphertext, so decryption must yield nothing for it,
      // and the committer's exact commit secret for every other member.
      const bool is_new =
          std::find(new_leaves.begin(), new_leaves.end(), index) != new_leaves.end();
      auto commit_secret =
          decrypt_update_path(theirs, sender, prepared->path, own, context(), new_leaves);
      EXPECT_EQ(commit_secret.has_value(), !is_new) << "leaf " << index;
      if (commit_secret) {
        EXPECT_TRUE(*commit_secret == prepared->commit_secret);
      }
    }
    // The committer keeps the private keys of its refreshed path so it can decrypt later commits
    // from others.
    keys.insert_or_assign(sender, std::move(prepared->private_keys));
    EXPECT_TRUE(tree.parent_hashes_valid());
    return prepared->path;
  }
};

// Paths reach every member, including unmerged leaves below refreshed parents, but not
// the members the same commit adds.
TEST(TreeKem, PathsReachEveryExistingMember) {
  Group g;
  for (int i = 0; i < 5; ++i) g.add();
  // Leaf 0's commit gives keys to the parents above it, and the leaf added next sits unmerged
  // below them, so commit(1) must encrypt to that leaf directly.
  g.commit(0);
  const std::uint32_t late = g.add();  // unmerged below the parents 0 just refreshed
  g.commit(1);
  g.commit(late);
  const std::uint32_t joining = g.add();
  // The joiner is already in the tree and is listed as new, so it lies in a resolution but must
  // not be encrypted to.
  const UpdatePath path = g.commit(3, {joining});
  // The joiner's leaf is in the resolution but gets no ciphertext.
  std::size_t ciphertexts = 0;
  for (const auto& node : path.nodes) ciphertexts += node.encrypted_path_secret.size();
  std::size_t recipients = 0;
  for (auto c : g.tree.filtered_copath(3)) recipients += g.tree.resolution(c).size();
  // recipients counts every node in the resolutions of leaf 3's filtered copath nodes; the joiner
  // is in exactly one of them and is skipped, so there is one ciphertext fewer.
  EXPECT_EQ(ciphertexts + 1, recipients);
}

// Large resolutions are encrypted on several threads: the bytes must be those of one
// thread, and every member must still read its path secret.
TEST(TreeKem, ThreadedPathEncryptionMatchesOneThread) {
  Group g;
  for (int i = 0; i < 40; ++i) g.add();  // blank parents: 39 encryptions from leaf 0
  // Each call copies the tree and reseeds random with 5, so the only input that differs between
  // calls is the thread count.
  auto encrypt = [&](unsigned threads) {
    RatchetTree tree = g.tree;
    DeterministicRandom random(5);
    auto prepared = prepare_update_path(tree, 0, *tree.leaf(0),
                                        g.signers.at(0).private_key.span(), g.group_id, random);
    EXPECT_TRUE(prepared);
    EXPECT_TRUE(encrypt_update_path(tree, *prepared, g.context(), {}, random, threads));
    return prepared->path;
  };
  const UpdatePath one = encrypt(1);
  std::size_t ciphertexts = 0;
  for (const auto& node : one.nodes) ciphertexts += node.encrypted_path_secret.size();
  // With every parent blank, each copath resolution is made of plain leaves, so the count equals
  // the other members, 40 minus the committer.
  EXPECT_EQ(ciphertexts, 39u);
  // UpdatePath equality covers the ciphertexts too, so four threads must produce byte-identical
  // output, not just output that decrypts.
  EXPECT_EQ(encrypt(4), one);
  g.commit(0);  // default threads; every member decrypts
}

// After a first commit from leaf 0, leaf 2 prepares and encrypts a path on g.tree. Each merge case
// breaks one part of that path and must fail with the tree hash unchanged, and each decrypt case
// must fail with member 0's key at the shared parent unchanged.
TEST(TreeKem, RefusedPathsChangeNothing) {
  Group g;
  for (int i = 0; i < 4; ++i) g.add();
  g.commit(0);
  // Taken before leaf 2's prepare and encrypt change g.tree, so every case can start from the
  // pre-commit state.
  const RatchetTree before = g.tree;
  auto prepared = prepare_update_path(g.tree, 2, *g.tree.leaf(2),
                                      g.signers.at(2).private_key.span(), g.group_id, g.random);
  ASSERT_TRUE(prepared);
  const Bytes context = g.tree.tree_hash();
  ASSERT_TRUE(encrypt_update_path(g.tree, *prepared, context, {}, g.random));

  const struct {
    const char* name;
    std::function<void(UpdatePath&)> mutate;
  } merge_cases[] = {
      {"node missing", [](UpdatePath& p) { p.nodes.pop_back(); }},
      {"leaf signature", [](UpdatePath& p) { p.leaf_node.signature[3] ^= 1; }},
      {"node key breaks the parent hash chain",
       [](UpdatePath& p) { p.nodes.back().encryption_key[0] ^= 1; }},
      {"leaf not from a commit",
       [](UpdatePath& p) { p.leaf_node.leaf_node_source = LeafNodeSource::update; }},
  };
  for (const auto& c : merge_cases) {
    // A fresh copy per case, so a partial change left by one refused merge cannot affect the next
    // case.
    RatchetTree tree = before;
    UpdatePath path = prepared->path;
    c.mutate(path);
    EXPECT_FALSE(merge_update_path(tree, 2, path, g.group_id)) << c.name;
    EXPECT_EQ(tree.tree_hash(), before.tree_hash()) << c.name;
  }
  RatchetTree other_group = before;
  // The intact path is refused when merged under a different group id.
  EXPECT_FALSE(merge_update_path(other_group, 2, prepared->path, ascii("other group")));

  RatchetTree merged = before;
  ASSERT_TRUE(merge_update_path(merged, 2, prepared->path, g.group_id));
  TreePrivateKeys& own = g.keys.at(0);
  // Cloned before any decrypt attempt so that own can be compared with it afterwards.
  const TreePrivateKeys kept = own.clone();
  // Leaves 0 and 2 sit at nodes 0 and 4, whose lowest common ancestor is node 3; a successful
  // decrypt by member 0 would replace that node's key.
  const std::uint32_t shared_parent = tree_math::common_ancestor(0, 4);
  auto unchanged = [&] {
    return own.key(shared_parent) && kept.key(shared_parent) &&
           own.key(shared_parent)->public_key == kept.key(shared_parent)->public_key;
  };
  const struct {
    const char* name;
    std::function<void(UpdatePath&)> mutate;
    Bytes context;
  } decrypt_cases[] = {
      {"ciphertext", [](UpdatePath& p) { p.nodes.back().encrypted_path_secret[0].ciphertext[0] ^= 1; }, context},
      {"ciphertext count", [](UpdatePath& p) { p.nodes.back().encrypted_path_secret.clear(); }, context},
      {"group context", [](UpdatePath&) {}, ascii("other context")},
  };
  for (const auto& c : decrypt_cases) {
    UpdatePath path = prepared->path;
    c.mutate(path);
    EXPECT_FALSE(decrypt_update_path(merged, 2, path, own, c.context, {})) << c.name;
    EXPECT_TRUE(unchanged()) << c.name;
  }
  // The committer cannot take in its own path.
  TreePrivateKeys& committer = prepared->private_keys;
  // The path and context are the intact ones, so the refusal here comes only from decrypting with
  // the committer's own keys.
  EXPECT_FALSE(decrypt_update_path(merged, 2, prepared->path, committer, context, {}));
}

}  // namespace
}  // namespace mls
