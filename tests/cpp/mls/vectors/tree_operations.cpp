// tree-operations.json: one Add, Update or Remove applied to a tree gives the expected
// tree byte for byte.
#include "mls/proposal.h"
#include "mls/ratchet_tree.h"
#include "vector_runner.h"

namespace {

using mls::vectors::from_hex;

std::string check(const nlohmann::json& c) {
  auto nodes = mls::decode<mls::RatchetTreeNodes>(from_hex(c.at("tree_before").get<std::string>()));
  if (!nodes) return "tree does not decode";
  // from_nodes may refuse the decoded nodes, and its error is returned as text.
  auto tree = mls::RatchetTree::from_nodes(std::move(*nodes));
  if (!tree) return "tree refused: " + tree.error().display();
  // Checking the hash before the change means a later mismatch can only come from applying the
  // proposal.
  if (tree->tree_hash() != from_hex(c.at("tree_hash_before").get<std::string>())) {
    return "tree hash before";
  }
  auto proposal = mls::decode<mls::Proposal>(from_hex(c.at("proposal").get<std::string>()));
  if (!proposal) return "proposal does not decode";
  // Only an Update uses the sender, since the sender names the leaf being replaced.
  const auto sender = c.at("proposal_sender").get<std::uint32_t>();
  if (const auto* add = std::get_if<mls::Add>(&proposal->content)) {
    tree->add_leaf(add->key_package.leaf_node);
  } else if (const auto* update = std::get_if<mls::Update>(&proposal->content)) {
    tree->update_leaf(sender, update->leaf_node);
  } else if (const auto* remove = std::get_if<mls::Remove>(&proposal->content)) {
    tree->remove_leaf(remove->removed);
  } else {
    return "unexpected proposal type";
  }
  // Both the encoded nodes and the tree hash must match, so a tree that hashes correctly but
  // encodes differently still fails.
  auto after = mls::encode(tree->to_nodes());
  if (!after || *after != from_hex(c.at("tree_after").get<std::string>())) return "tree after";
  if (tree->tree_hash() != from_hex(c.at("tree_hash_after").get<std::string>())) {
    return "tree hash after";
  }
  return "";
}

const mls::vectors::Register registration("tree-operations", check);

}  // namespace
