// treekem.json: every member takes in each UpdatePath to the same commit secret and tree
// hash; a path we create from the same sender is taken in by every other member too.
#include <map>

#include "mls/group_context.h"
#include "mls/tree_math.h"
#include "mls/treekem.h"
#include "vector_runner.h"

namespace mls::vectors {
namespace {

namespace tm = tree_math;

// What one member starts each case with: its tree private keys, seeded from its leaf key and path
// secrets, and its signing key. The signing key is used only when this member sends a fresh path.
struct Member {
  TreePrivateKeys keys;
  Bytes signature_priv;
};

// Encodes the GroupContext used for path encryption and decryption. The tree hash is passed in
// because it must be the hash after the path is merged, not one read from the case.
Bytes context_for(const nlohmann::json& c, const Bytes& tree_hash) {
  GroupContext gc;
  gc.group_id = from_hex(c["group_id"]);
  gc.epoch = c["epoch"].get<std::uint64_t>();
  gc.tree_hash = tree_hash;
  gc.confirmed_transcript_hash = from_hex(c["confirmed_transcript_hash"]);
  return *encode(gc);
}

// For each update path, it merges into a copy of the original tree and checks parent hashes and
// the resulting tree hash. Each receiving member must then decrypt it to the expected commit
// secret and path secret. After that the sender builds and encrypts a fresh path of its own, which
// every other member must merge and decrypt too.
std::string check(const nlohmann::json& c) {
  auto nodes = decode<RatchetTreeNodes>(from_hex(c["ratchet_tree"]));
  if (!nodes) return "ratchet_tree: " + nodes.error().display();
  auto original = RatchetTree::from_nodes(std::move(*nodes));
  if (!original) return "ratchet_tree: " + original.error().display();
  const Bytes group_id = from_hex(c["group_id"]);

  std::map<std::uint32_t, Member> members;
  for (const auto& p : c["leaves_private"]) {
    const auto index = p["index"].get<std::uint32_t>();
    const LeafNode* leaf = original->leaf(index);
    if (!leaf) return "private leaf " + std::to_string(index) + " is blank";
    // The public half comes from the leaf already in the tree, so the case's private key is paired
    // with the key the tree publishes.
    Member m{TreePrivateKeys(index, HpkeKeyPair{SecretBytes(from_hex(p["encryption_priv"])),
                                                leaf->encryption_key}),
             from_hex(p["signature_priv"])};
    for (const auto& ps : p["path_secrets"]) {
      if (!m.keys.set_path_secret(ps["node"].get<std::uint32_t>(), from_hex(ps["path_secret"]))) {
        return "path secret of leaf " + std::to_string(index);
      }
    }
    members.emplace(index, std::move(m));
  }

  std::size_t n = 0;
  std::size_t decrypted = 0;
  for (const auto& up : c["update_paths"]) {
    const std::string at = "update_paths[" + std::to_string(n++) + "]: ";
    const auto sender = up["sender"].get<std::uint32_t>();
    auto path = decode<UpdatePath>(from_hex(up["update_path"]));
    if (!path) return at + "update_path: " + path.error().display();

    // Each update path is merged into its own copy, so every path starts from the same original
    // tree.
    RatchetTree tree = *original;
    if (auto merged = merge_update_path(tree, sender, *path, group_id); !merged) {
      return at + "merge: " + merged.error().display();
    }
    if (!tree.parent_hashes_valid()) return at + "parent hashes";
    if (to_hex(tree.tree_hash()) != up["tree_hash_after"]) return at + "tree_hash_after";
    const Bytes context = context_for(c, tree.tree_hash());
    const auto filtered = tree.filtered_direct_path(sender);

    for (auto& [index, member] : members) {
      const auto& expected = up["path_secrets"][index];
      // The sender produced the path and does not decrypt it. A null expected secret marks a
      // member the case gives no secret for.
      if (index == sender || expected.is_null()) continue;
      // Decryption updates the keys, so a clone keeps this member's starting secrets unchanged for
      // the next update path.
      TreePrivateKeys keys = member.keys.clone();
      auto commit = decrypt_update_path(tree, sender, *path, keys, context, {});
      if (!commit) return at + "leaf " + std::to_string(index) + ": " + commit.error().display();
      if (to_hex(Bytes(commit->span().begin(), commit->span().end())) != up["commit_secret"]) {
        return at + "commit_secret at leaf " + std::to_string(index);
      }
      // The path secret received stands for the lowest path node above this leaf.
      auto pair = node_key_pair(from_hex(expected));
      // This is the first path node the member shares with the sender, where its decrypted secret
      // lands.
      const auto node = tm::common_ancestor(tm::leaf_to_node(index), tm::leaf_to_node(sender));
      // The path secret is compared through the public key derived from it, which must equal the
      // key this member now holds at that node.
      if (!pair || !keys.key(node) || keys.key(node)->public_key != pair->public_key) {
        return at + "path secret at leaf " + std::to_string(index);
      }
      ++decrypted;
    }

    // A fresh path from the same sender.
    auto sender_member = members.find(sender);
    // A sender with no private data in the case cannot sign a fresh path, so only the replay
    // checks run for it.
    if (sender_member == members.end()) continue;
    RatchetTree fresh = *original;
    // Seeded with the count of paths read so far, so each fresh path gets its own but repeatable
    // randomness.
    DeterministicRandom random(n);
    auto prepared = prepare_update_path(fresh, sender, *original->leaf(sender),
                                        sender_member->second.signature_priv, group_id, random);
    if (!prepared) return at + "prepare: " + prepared.error().display();
    // The context uses the fresh tree's hash, so encryption must come after prepare_update_path
    // has changed that tree.
    const Bytes fresh_context = context_for(c, fresh.tree_hash());
    if (auto sealed = encrypt_update_path(fresh, *prepared, fresh_context, {}, random); !sealed) {
      return at + "encrypt: " + sealed.error().display();
    }
    for (auto& [index, member] : members) {
      if (index == sender) continue;
      RatchetTree theirs = *original;
      // Each receiver merges into its own copy of the original tree and must reach the sender's
      // tree hash before decrypting.
      if (auto merged = merge_update_path(theirs, sender, prepared->path, group_id); !merged) {
        return at + "own path, merge at " + std::to_string(index) + ": " + merged.error().display();
      }
      if (theirs.tree_hash() != fresh.tree_hash()) return at + "own path, tree hash";
      TreePrivateKeys keys = member.keys.clone();
      auto commit = decrypt_update_path(theirs, sender, prepared->path, keys, fresh_context, {});
      if (!commit || !(*commit == prepared->commit_secret)) {
        return at + "own path, commit secret at leaf " + std::to_string(index);
      }
    }
  }
  // If every expected secret were null, nothing would have been decrypted, and the case would
  // otherwise pass without a real check.
  if (decrypted == 0) return "no member could take in any path";
  return "";
}

// Chosen for files whose base name is treekem.
const Register registered("treekem", check);

}  // namespace
}  // namespace mls::vectors
