/*
 * Creates, applies and opens TreeKEM update paths. The committer calls prepare_update_path, which
 * draws a fresh leaf key and a chain of path secrets, installs the new public keys in its tree and
 * records the private keys. It then calls encrypt_update_path, which seals each path secret to the
 * resolution of the matching copath node. Other members check and install the path with
 * merge_update_path and recover their part of the chain with decrypt_update_path.
 */
#include "mls/treekem.h"

#include <algorithm>

#include "mls/crypto_labeled.h"
#include "mls/parallel.h"
#include "mls/tree_math.h"

namespace mls {

namespace tm = tree_math;

namespace {

Error path_error(std::string text) { return Error(ErrorKind::Validation, std::move(text)); }

// Returns null for a blank node; a non-leaf node is read as a parent, the only other alternative.
const Bytes* node_public_key(const RatchetTree& tree, std::uint32_t node_index) {
  const auto& node = tree.node(node_index);
  if (!node) return nullptr;
  if (const auto* leaf = node->leaf()) return &leaf->encryption_key;
  return &node->parent()->encryption_key;
}

// The resolution of a copath node without the leaves that join with this commit: they
// get the path secrets through their Welcome instead.
std::vector<std::uint32_t> recipients(const RatchetTree& tree, std::uint32_t copath_node,
                                      std::span<const std::uint32_t> new_leaves) {
  std::vector<std::uint32_t> out = tree.resolution(copath_node);
  std::erase_if(out, [&](std::uint32_t n) {
    return tm::is_leaf(n) &&
           std::find(new_leaves.begin(), new_leaves.end(), tm::node_to_leaf(n)) != new_leaves.end();
  });
  return out;
}

// Parent hashes from the root down: entry i is the parent hash stored in filtered path
// node i; the returned value is the one the leaf must carry.
Bytes chain_parent_hashes(const RatchetTree& tree, const std::vector<std::uint32_t>& copath,
                          const std::vector<UpdatePathNode>& nodes,
                          std::vector<Bytes>& stored) {
  // The loop runs from the last index to the first, each node hashing over the hash stored in the
  // node after it. The last index stores an empty hash, and an empty path yields an empty leaf
  // parent hash.
  stored.assign(nodes.size(), Bytes{});
  Bytes above;
  for (std::size_t i = nodes.size(); i-- > 0;) {
    stored[i] = above;
    above = tree.parent_hash(nodes[i].encryption_key, stored[i], copath[i], {});
  }
  return above;
}

void install_path(RatchetTree& tree, std::uint32_t sender, const std::vector<std::uint32_t>& filtered,
                  const std::vector<UpdatePathNode>& nodes, std::vector<Bytes>& parent_hashes,
                  LeafNode leaf) {
  // Every node on the sender's full direct path is blanked first, so nodes left out by filtering
  // end up blank and only the filtered ones get new keys.
  for (auto p : tm::direct_path(tm::leaf_to_node(sender), tree.n_leaves())) tree.blank(p);
  for (std::size_t i = 0; i < filtered.size(); ++i) {
    tree.set_parent(filtered[i], ParentNode{nodes[i].encryption_key, std::move(parent_hashes[i]), {}});
  }
  tree.set_leaf(sender, std::move(leaf));
}

}  // namespace

TreePrivateKeys::TreePrivateKeys(std::uint32_t leaf_index, HpkeKeyPair leaf_key)
    : leaf_index_(leaf_index) {
  // The leaf's own key sits at its node index, 2 * leaf, alongside the path keys.
  keys_.emplace(tm::leaf_to_node(leaf_index), std::move(leaf_key));
}

const HpkeKeyPair* TreePrivateKeys::key(std::uint32_t node_index) const {
  auto it = keys_.find(node_index);
  return it == keys_.end() ? nullptr : &it->second;
}

void TreePrivateKeys::set_key(std::uint32_t node_index, HpkeKeyPair pair) {
  keys_.insert_or_assign(node_index, std::move(pair));
}

Result<void> TreePrivateKeys::set_path_secret(std::uint32_t node_index, BytesView path_secret) {
  auto pair = node_key_pair(path_secret);
  if (!pair) return std::unexpected(pair.error());
  set_key(node_index, std::move(*pair));
  return {};
}

void TreePrivateKeys::forget(std::uint32_t node_index) { keys_.erase(node_index); }

TreePrivateKeys TreePrivateKeys::clone() const {
  TreePrivateKeys copy;
  copy.leaf_index_ = leaf_index_;
  for (const auto& [node, pair] : keys_) {
    copy.keys_.emplace(node, HpkeKeyPair{pair.private_key.clone(), pair.public_key});
  }
  return copy;
}

Result<HpkeKeyPair> node_key_pair(BytesView path_secret) {
  SecretBytes node_secret = derive_secret(path_secret, "node");
  return derive_hpke_key_pair(node_secret.span());
}

Result<PreparedPath> prepare_update_path(RatchetTree& tree, std::uint32_t sender, LeafNode leaf,
                                         BytesView signature_private_key, BytesView group_id,
                                         Random& random) {
  if (sender >= tree.n_leaves() || tree.leaf(sender) == nullptr) {
    return std::unexpected(path_error("Sender not found in tree."));
  }
  PreparedPath out;
  out.sender = sender;
  out.filtered_path = tree.filtered_direct_path(sender);
  out.copath = tree.filtered_copath(sender);

  auto leaf_key = generate_hpke_key_pair(random);
  if (!leaf_key) return std::unexpected(leaf_key.error());
  // The store gets a clone of the private key, so leaf_key stays intact; its public key is read
  // again below when the leaf is built.
  out.private_keys = TreePrivateKeys(sender, HpkeKeyPair{leaf_key->private_key.clone(),
                                                         leaf_key->public_key});

  SecretBytes path_secret(kHashLength);
  // Index 0 gets fresh random bytes, and each later index derives its secret from the previous one
  // with the label path. With three filtered nodes: s0 random, s1 = derive(s0), s2 = derive(s1),
  // commit secret = derive(s2).
  if (auto filled = random.fill(path_secret.span()); !filled) return std::unexpected(filled.error());
  for (std::size_t i = 0; i < out.filtered_path.size(); ++i) {
    if (i > 0) path_secret = derive_secret(path_secret.span(), "path");
    auto pair = node_key_pair(path_secret.span());
    if (!pair) return std::unexpected(pair.error());
    out.path.nodes.push_back(UpdatePathNode{pair->public_key, {}});
    out.private_keys.set_key(out.filtered_path[i], std::move(*pair));
    // Kept per index so encrypt_update_path can seal path secret i to the resolution of copath
    // node i.
    out.path_secrets.push_back(path_secret.clone());
  }
  // With nothing to encrypt to, the fresh random secret stands for the whole path.
  out.commit_secret = out.filtered_path.empty() ? std::move(path_secret)
                                                : derive_secret(path_secret.span(), "path");

  std::vector<Bytes> parent_hashes;
  leaf.encryption_key = leaf_key->public_key;
  leaf.leaf_node_source = LeafNodeSource::commit;
  // These fields are set before signing because the signature is made over the finished leaf.
  leaf.lifetime = {};
  leaf.parent_hash = chain_parent_hashes(tree, out.copath, out.path.nodes, parent_hashes);
  auto signature =
      sign_with_label(signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, sender));
  if (!signature) return std::unexpected(signature.error());
  leaf.signature = std::move(*signature);
  out.path.leaf_node = leaf;

  // The tree changes only here, after every step that can fail, so an error above leaves it as it
  // was.
  install_path(tree, sender, out.filtered_path, out.path.nodes, parent_hashes, std::move(leaf));
  return out;
}

Result<void> encrypt_update_path(const RatchetTree& tree, PreparedPath& prepared,
                                 BytesView group_context,
                                 std::span<const std::uint32_t> new_leaves, Random& random,
                                 unsigned max_threads) {
  // Every encryption's ephemeral key material is drawn here in output order, so that the
  // encryptions themselves can run in any order and on any thread.
  struct Job {
    // Points into tree, which must stay unchanged until the jobs have run.
    const Bytes* key;
    std::size_t level;
    SecretBytes ephemeral_ikm;
    // Starts as an error, so a job that never ran cannot pass as sealed.
    Result<HpkeCiphertext> sealed = std::unexpected(path_error("Not encrypted."));
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < prepared.filtered_path.size(); ++i) {
    for (auto n : recipients(tree, prepared.copath[i], new_leaves)) {
      const Bytes* key = node_public_key(tree, n);
      if (!key) return std::unexpected(path_error("A resolution node has no public key."));
      SecretBytes ikm(kKemKeyLength);
      if (auto filled = random.fill(ikm.span()); !filled) return std::unexpected(filled.error());
      // Key material is drawn in loop order, so for a given random stream the output does not
      // depend on how the work is split across threads.
      jobs.push_back(Job{key, i, std::move(ikm)});
    }
  }
  // An encryption costs two scalar multiplications; below this many per thread, starting
  // a thread costs more than it saves.
  constexpr std::size_t kEncryptionsPerThread = 16;
  run_parallel(jobs.size(), kEncryptionsPerThread, max_threads,
               [&](std::size_t begin, std::size_t end) {
                 // Each job writes only its own sealed slot, so the ranges run without locking.
                 for (std::size_t j = begin; j < end; ++j) {
                   Job& job = jobs[j];
                   job.sealed = encrypt_with_label_derand(
                       *job.key, "UpdatePathNode", group_context,
                       prepared.path_secrets[job.level].span(), job.ephemeral_ikm.span());
                 }
               });
  for (std::size_t i = 0; i < prepared.filtered_path.size(); ++i) {
    // Clears ciphertexts from any earlier call, so a repeat replaces them rather than appending.
    prepared.path.nodes[i].encrypted_path_secret.clear();
  }
  // Jobs are in level order and, within a level, in resolution order, which is the slot order
  // decrypt_update_path uses. The first failed job's error is returned.
  for (auto& job : jobs) {
    if (!job.sealed) return std::unexpected(job.sealed.error());
    prepared.path.nodes[job.level].encrypted_path_secret.push_back(
        HPKECiphertext{std::move(job.sealed->kem_output), std::move(job.sealed->ciphertext)});
  }
  return {};
}

Result<void> merge_update_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path,
                               BytesView group_id) {
  if (sender >= tree.n_leaves() || tree.leaf(sender) == nullptr) {
    return std::unexpected(path_error("Sender not found in tree."));
  }
  const auto filtered = tree.filtered_direct_path(sender);
  const auto copath = tree.filtered_copath(sender);
  if (path.nodes.size() != filtered.size()) {
    return std::unexpected(path_error("The UpdatePath does not match the sender's filtered direct path."));
  }
  const LeafNode& leaf = path.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::commit) {
    return std::unexpected(path_error("The UpdatePath's leaf node was not made for a commit."));
  }
  // Checks the signature over the leaf as bound to this group and this sender index.
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, sender),
                         leaf.signature)) {
    return std::unexpected(Error(ErrorKind::Crypto, "The leaf node signature is not valid."));
  }
  std::vector<Bytes> parent_hashes;
  // Recomputes the parent-hash chain from the received public keys and the current copath; the
  // leaf must carry its result.
  const Bytes leaf_parent_hash = chain_parent_hashes(tree, copath, path.nodes, parent_hashes);
  if (leaf.parent_hash != leaf_parent_hash) {
    return std::unexpected(path_error("The UpdatePath's parent hash is not valid."));
  }
  for (const auto& node : path.nodes) {
    if (node.encryption_key.size() != kKemKeyLength) {
      return std::unexpected(path_error("The UpdatePath carries a malformed public key."));
    }
  }
  install_path(tree, sender, filtered, path.nodes, parent_hashes, leaf);
  return {};
}

Result<SecretBytes> decrypt_update_path(const RatchetTree& tree, std::uint32_t sender,
                                        const UpdatePath& path, TreePrivateKeys& own,
                                        BytesView group_context,
                                        std::span<const std::uint32_t> new_leaves) {
  const auto filtered = tree.filtered_direct_path(sender);
  const auto copath = tree.filtered_copath(sender);
  if (path.nodes.size() != filtered.size()) {
    return std::unexpected(path_error("The UpdatePath does not match the sender's filtered direct path."));
  }
  const std::uint32_t own_node = tm::leaf_to_node(own.leaf_index());
  // Becomes the first copath index whose subtree holds this member's leaf, which is the level
  // whose secret was encrypted to it. The sender's own leaf lies in no copath subtree, so it gets
  // the error below.
  std::size_t level = filtered.size();
  for (std::size_t i = 0; i < copath.size(); ++i) {
    if (tm::in_subtree(own_node, copath[i])) {
      level = i;
      break;
    }
  }
  if (level == filtered.size()) {
    return std::unexpected(path_error("No path secret of the UpdatePath is meant for this member."));
  }
  const auto receivers = recipients(tree, copath[level], new_leaves);
  const auto& ciphertexts = path.nodes[level].encrypted_path_secret;
  // Ciphertexts map one-to-one onto the recipients, in the order encrypt_update_path produced
  // them.
  if (ciphertexts.size() != receivers.size()) {
    return std::unexpected(path_error("The UpdatePath has the wrong number of encrypted path secrets."));
  }
  std::size_t slot = receivers.size();
  // The first recipient node this member holds a private key for picks the ciphertext. That may be
  // a parent node's key rather than its leaf's.
  for (std::size_t j = 0; j < receivers.size(); ++j) {
    if (own.key(receivers[j])) {
      slot = j;
      break;
    }
  }
  if (slot == receivers.size()) {
    return std::unexpected(path_error("No matching encryption key was found in the key store."));
  }
  const HpkeKeyPair& decryption_key = *own.key(receivers[slot]);
  auto secret = decrypt_with_label(decryption_key.private_key.span(), "UpdatePathNode",
                                   group_context, ciphertexts[slot].kem_output,
                                   ciphertexts[slot].ciphertext, decryption_key.public_key);
  if (!secret) return std::unexpected(secret.error());

  // Works on a copy that replaces own only at the end, so any failure leaves the member's keys
  // unchanged.
  TreePrivateKeys next = own.clone();
  // Keys for every node on the sender's direct path go stale, including nodes that were filtered
  // out and are now blank.
  for (auto p : tm::direct_path(tm::leaf_to_node(sender), tree.n_leaves())) next.forget(p);
  SecretBytes path_secret = std::move(*secret);
  for (std::size_t m = level; m < filtered.size(); ++m) {
    if (m > level) path_secret = derive_secret(path_secret.span(), "path");
    auto pair = node_key_pair(path_secret.span());
    if (!pair) return std::unexpected(pair.error());
    // Each derived public key must equal the one the sender published, which ties the decrypted
    // secret to the path.
    if (pair->public_key != path.nodes[m].encryption_key) {
      return std::unexpected(
          path_error("A public key of the UpdatePath does not match its path secret."));
    }
    next.set_key(filtered[m], std::move(*pair));
  }
  SecretBytes commit_secret = derive_secret(path_secret.span(), "path");
  own = std::move(next);
  return commit_secret;
}

}  // namespace mls
