#pragma once
// TreeKEM: refreshing a member's direct path with an UpdatePath, and taking in another
// member's. Creating a path runs in two steps because the path secrets are encrypted
// under the GroupContext that already holds the new tree hash:
//   1. prepare_update_path puts the new public keys and the signed leaf into the tree,
//   2. the caller builds the provisional GroupContext from that tree,
//   3. encrypt_update_path seals each path secret to the copath resolutions.
// A receiver calls merge_update_path (checks and public keys), builds the same context,
// then decrypt_update_path (its one path secret, the rest derived and checked).

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "mls/commit.h"
#include "mls/hpke.h"
#include "mls/ratchet_tree.h"

namespace mls {

// The private keys a member holds in the tree: its leaf's and those of the parent nodes
// on its direct path whose path secrets it knows.
class TreePrivateKeys {
 public:
  TreePrivateKeys() = default;
  TreePrivateKeys(std::uint32_t leaf_index, HpkeKeyPair leaf_key);

  [[nodiscard]] std::uint32_t leaf_index() const { return leaf_index_; }
  [[nodiscard]] const HpkeKeyPair* key(std::uint32_t node_index) const;
  void set_key(std::uint32_t node_index, HpkeKeyPair pair);
  // The node key pair that a path secret stands for.
  Result<void> set_path_secret(std::uint32_t node_index, BytesView path_secret);
  void forget(std::uint32_t node_index);
  [[nodiscard]] TreePrivateKeys clone() const;

 private:
  std::uint32_t leaf_index_ = 0;
  std::map<std::uint32_t, HpkeKeyPair> keys_;
};

// The key pair of a parent node: DeriveKeyPair(DeriveSecret(path_secret, "node")).
Result<HpkeKeyPair> node_key_pair(BytesView path_secret);

struct PreparedPath {
  std::uint32_t sender = 0;
  UpdatePath path;  // public keys set, ciphertexts still empty
  std::vector<std::uint32_t> filtered_path;  // node indices, bottom to top
  std::vector<std::uint32_t> copath;         // the copath child of each of them
  std::vector<SecretBytes> path_secrets;     // one per node of filtered_path
  SecretBytes commit_secret;
  TreePrivateKeys private_keys;  // the committer's keys once the path is in place
};

// Step 1 for the member at `sender`. `leaf` brings the new leaf's credential, signature
// key, capabilities and extensions; its encryption key, source, parent hash and
// signature are filled in here. The sender's direct path in `tree` is replaced.
Result<PreparedPath> prepare_update_path(RatchetTree& tree, std::uint32_t sender, LeafNode leaf,
                                         BytesView signature_private_key, BytesView group_id,
                                         Random& random);
// Step 3: encrypts each path secret to its copath child's resolution, leaving out the
// leaves added by the same commit.
// The encryptions are spread over up to `max_threads` threads (0: one per hardware
// thread); the output is the same as on one thread.
Result<void> encrypt_update_path(const RatchetTree& tree, PreparedPath& prepared,
                                 BytesView group_context,
                                 std::span<const std::uint32_t> new_leaves, Random& random,
                                 unsigned max_threads = 0);

// Checks an UpdatePath from `sender` against the tree (node count, leaf source and
// signature, parent hash chain) and writes its public keys in. On failure the tree is
// unchanged.
Result<void> merge_update_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path,
                               BytesView group_id);
// Decrypts the path secret meant for `own`, derives the secrets above it, checks them
// against the path's public keys, stores the new private keys and returns the commit
// secret. `tree` is the tree after merge_update_path. On failure `own` is unchanged.
Result<SecretBytes> decrypt_update_path(const RatchetTree& tree, std::uint32_t sender,
                                        const UpdatePath& path, TreePrivateKeys& own,
                                        BytesView group_context,
                                        std::span<const std::uint32_t> new_leaves);

}  // namespace mls
