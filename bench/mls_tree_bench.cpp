// Ratchet-tree costs that bound the group operations at 2 to 4096 members: creating and
// taking in a commit's UpdatePath, and importing and validating a received tree.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>

#include "mls/crypto_labeled.h"
#include "mls/tree_math.h"
#include "mls/treekem.h"

namespace {

namespace tm = mls::tree_math;
using mls::Bytes;

// The same group id goes into each leaf signature and into validate, so the two must match.
const Bytes kGroupId = {'g', 'r', 'o', 'u', 'p'};

// Parent keys derived from the node index, so any member can know its path's private keys.
mls::HpkeKeyPair parent_key(std::uint32_t node) {
  // The input is the node index in four big-endian bytes followed by 'p'; node 5 gives 00 00 00 05
  // 'p'. So the key pair depends only on the index.
  const Bytes ikm = {static_cast<std::uint8_t>(node >> 24), static_cast<std::uint8_t>(node >> 16),
                     static_cast<std::uint8_t>(node >> 8), static_cast<std::uint8_t>(node), 'p'};
  return *mls::derive_hpke_key_pair(ikm);
}

struct Fixture {
  mls::RatchetTree leaves_only;  // every leaf signed, every parent blank
  mls::RatchetTree full;         // every parent set, as after many commits
  std::vector<mls::HpkeKeyPair> leaf_keys;
  std::vector<mls::SignatureKeyPair> signers;
};

// Builds each size once and caches it. The random source is seeded with the member count, so the
// same size always gets the same keys.
const Fixture& fixture(std::uint32_t members) {
  static std::map<std::uint32_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[members];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  mls::DeterministicRandom random(members);
  for (std::uint32_t i = 0; i < members; ++i) {
    f.leaf_keys.push_back(*mls::generate_hpke_key_pair(random));
    f.signers.push_back(*mls::generate_signature_key_pair(random));
    mls::LeafNode leaf;
    leaf.encryption_key = f.leaf_keys.back().public_key;
    leaf.signature_key = f.signers.back().public_key;
    leaf.credential = mls::Credential::basic(Bytes{'m'});
    leaf.capabilities = {{1}, {1}, {}, {}, {1}};
    // The lifetime runs from 0 to the largest 64-bit value, so no check of time can reject a leaf.
    leaf.lifetime = {0, ~std::uint64_t{0}};
    leaf.signature = *mls::sign_with_label(f.signers.back().private_key.span(), "LeafNodeTBS",
                                           mls::leaf_node_tbs(leaf, kGroupId, i));
    f.leaves_only.add_leaf(std::move(leaf));
  }
  f.full = f.leaves_only;
  // Parent nodes sit at the odd indices of the array layout; four members give width 7 and parents
  // 1, 3 and 5.
  for (std::uint32_t node = 1; node < f.full.width(); node += 2) {
    f.full.set_parent(node, mls::ParentNode{parent_key(node).public_key, {}, {}});
  }
  // A live group has every subtree hash cached; only what a commit changes is rehashed.
  benchmark::DoNotOptimize(f.full.tree_hash());
  return f;
}

// Gives a leaf its own private key plus the derived key of each node on its direct path, matching
// the parents set in full.
mls::TreePrivateKeys member_keys(const Fixture& f, std::uint32_t leaf) {
  mls::TreePrivateKeys keys(leaf, mls::HpkeKeyPair{f.leaf_keys[leaf].private_key.clone(),
                                                   f.leaf_keys[leaf].public_key});
  for (auto p : tm::direct_path(tm::leaf_to_node(leaf), f.full.n_leaves())) {
    keys.set_key(p, parent_key(p));
  }
  return keys;
}

void BM_CreateUpdatePath(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint32_t>(state.range(0)));
  mls::DeterministicRandom random(7);
  std::optional<mls::RatchetTree> slot;
  for (auto _ : state) {
    state.PauseTiming();
    slot = f.full;  // copying (and freeing the last copy) is setup, not the commit
    mls::RatchetTree& tree = *slot;
    state.ResumeTiming();
    auto prepared = mls::prepare_update_path(tree, 0, *tree.leaf(0),
                                             f.signers[0].private_key.span(), kGroupId, random);
    // The tree hash is taken after prepare_update_path has changed the tree, and it is timed as
    // part of the commit.
    const Bytes context = tree.tree_hash();
    auto sealed = mls::encrypt_update_path(tree, *prepared, context, {}, random);
    benchmark::DoNotOptimize(sealed.has_value());
  }
}

void BM_ProcessUpdatePath(benchmark::State& state) {
  const auto members = static_cast<std::uint32_t>(state.range(0));
  const Fixture& f = fixture(members);
  mls::DeterministicRandom random(8);
  // The sender's path is prepared and encrypted once, before the loop, so only the receiver's work
  // is timed.
  mls::RatchetTree sender_tree = f.full;
  auto prepared = mls::prepare_update_path(sender_tree, 0, *sender_tree.leaf(0),
                                           f.signers[0].private_key.span(), kGroupId, random);
  const Bytes context = sender_tree.tree_hash();
  (void)mls::encrypt_update_path(sender_tree, *prepared, context, {}, random);
  // The receiver is the last leaf: leaf 4095 of 4096, or leaf 1 of 2.
  const std::uint32_t receiver = members - 1;
  std::optional<mls::RatchetTree> slot;
  for (auto _ : state) {
    state.PauseTiming();
    slot = f.full;
    mls::RatchetTree& tree = *slot;
    mls::TreePrivateKeys keys = member_keys(f, receiver);
    state.ResumeTiming();
    // Each iteration starts from a fresh copy of full, so merging never applies the same path
    // twice to one tree.
    auto merged = mls::merge_update_path(tree, 0, prepared->path, kGroupId);
    const Bytes hash = tree.tree_hash();
    // Decryption uses the tree hash after the merge as context, matching the sender, which took
    // its hash after preparing the path.
    auto commit_secret = mls::decrypt_update_path(tree, 0, prepared->path, keys, hash, {});
    if (!merged || !commit_secret) state.SkipWithError("path refused");
  }
}

void BM_ImportAndValidateTree(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint32_t>(state.range(0)));
  // The nodes are exported once from the tree with blank parents; each iteration imports, hashes
  // and validates them anew.
  const mls::RatchetTreeNodes nodes = f.leaves_only.to_nodes();
  for (auto _ : state) {
    auto tree = mls::RatchetTree::from_nodes(nodes);
    benchmark::DoNotOptimize(tree->tree_hash().data());
    if (!tree->validate(kGroupId)) state.SkipWithError("tree refused");
  }
}

BENCHMARK(BM_CreateUpdatePath)->Arg(2)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessUpdatePath)->Arg(2)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportAndValidateTree)->Arg(2)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
