/*
 * Serializes ratchet tree nodes: a parent node as its fields in order, and a node as a type byte
 * followed by its alternative's content.
 */
#include "mls/tree_node.h"

namespace mls {

void write(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  write(w, v.unmerged_leaves);
}

void read(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  read(r, v.unmerged_leaves);
}

void write(Writer& w, const Node& v) {
  // Variant index plus one: leaf 1, parent 2.
  w.u8(static_cast<std::uint8_t>(v.node_type()));
  write_alternative(w, v.value);
}

void read(Reader& r, Node& v) { read_tagged_alternative<std::uint8_t>(r, v.value); }

}  // namespace mls
