#pragma once
// The nodes of a ratchet tree as they travel in the ratchet_tree extension: a vector of
// optional nodes in array order, blanks absent.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/leaf_node.h"

namespace mls {

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

enum class NodeType : std::uint8_t { leaf = 1, parent = 2 };

struct Node {
  std::variant<LeafNode, ParentNode> value;

  [[nodiscard]] NodeType node_type() const { return static_cast<NodeType>(value.index() + 1); }
  [[nodiscard]] const LeafNode* leaf() const { return std::get_if<LeafNode>(&value); }
  [[nodiscard]] const ParentNode* parent() const { return std::get_if<ParentNode>(&value); }
  friend bool operator==(const Node&, const Node&) = default;
};

using RatchetTreeNodes = std::vector<std::optional<Node>>;

void write(Writer& w, const ParentNode& v);
void read(Reader& r, ParentNode& v);
void write(Writer& w, const Node& v);
void read(Reader& r, Node& v);

}  // namespace mls
