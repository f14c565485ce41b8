// tree-validation.json: per node resolution and tree hash; parent hashes and leaf
// signatures verify.
#include "mls/ratchet_tree.h"
#include "vector_runner.h"

namespace {

using mls::vectors::from_hex;

// Decodes the tree and walks node indices 0 to width-1, comparing tree hash and then resolution at
// each. Only after all nodes match does it check parent hashes, then validation under the case's
// group id. The first mismatch ends the case with its description, and an empty string means it
// passed.
std::string check(const nlohmann::json& c) {
  auto nodes = mls::decode<mls::RatchetTreeNodes>(from_hex(c.at("tree").get<std::string>()));
  if (!nodes) return "tree does not decode: " + nodes.error().display();
  auto tree = mls::RatchetTree::from_nodes(std::move(*nodes));
  if (!tree) return "tree refused: " + tree.error().display();
  const auto& hashes = c.at("tree_hashes");
  const auto& resolutions = c.at("resolutions");
  // The expected hash list must have exactly one entry per node of the tree's width, so the loop
  // can index it by node number.
  if (hashes.size() != tree->width()) return "width " + std::to_string(tree->width());
  for (std::uint32_t i = 0; i < tree->width(); ++i) {
    if (tree->tree_hash(i) != from_hex(hashes[i].get<std::string>())) {
      return "tree hash of node " + std::to_string(i);
    }
    if (tree->resolution(i) != resolutions[i].get<std::vector<std::uint32_t>>()) {
      return "resolution of node " + std::to_string(i);
    }
  }
  if (!tree->parent_hashes_valid()) return "parent hashes do not verify";
  if (auto ok = tree->validate(from_hex(c.at("group_id").get<std::string>())); !ok) {
    return "validation failed: " + ok.error().display();
  }
  return "";
}

// The runner picks this handler when the vector file's base name is tree-validation.
const mls::vectors::Register registration("tree-validation", check);

}  // namespace
