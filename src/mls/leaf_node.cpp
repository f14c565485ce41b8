/*
 * Encodes and decodes Capabilities, Lifetime and LeafNode, and builds the bytes a leaf's signature
 * covers. write_leaf_body is shared by write and leaf_node_tbs, so the signed content and the wire
 * form agree on every field before the signature.
 */
#include "mls/leaf_node.h"

namespace mls {

void write(Writer& w, const Capabilities& v) {
  write(w, v.versions);
  write(w, v.cipher_suites);
  write(w, v.extensions);
  write(w, v.proposals);
  write(w, v.credentials);
}

void read(Reader& r, Capabilities& v) {
  read(r, v.versions);
  read(r, v.cipher_suites);
  read(r, v.extensions);
  read(r, v.proposals);
  read(r, v.credentials);
}

void write(Writer& w, const Lifetime& v) {
  w.u64(v.not_before);
  w.u64(v.not_after);
}

void read(Reader& r, Lifetime& v) {
  v.not_before = r.u64();
  v.not_after = r.u64();
}

namespace {

void write_leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  write(w, v.credential);
  write(w, v.capabilities);
  w.u8(static_cast<std::uint8_t>(v.leaf_node_source));
  // Only a key-package leaf carries a lifetime and only a commit leaf a parent hash; an update
  // leaf carries neither, matching cases 1 to 3 in read.
  if (v.leaf_node_source == LeafNodeSource::key_package) {
    write(w, v.lifetime);
  } else if (v.leaf_node_source == LeafNodeSource::commit) {
    w.opaque(v.parent_hash);
  }
  write(w, v.extensions);
}

}  // namespace

void write(Writer& w, const LeafNode& v) {
  write_leaf_body(w, v);
  w.opaque(v.signature);
}

void read(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  read(r, v.credential);
  read(r, v.capabilities);
  const auto source = r.u8();
  // Stops before the switch when an earlier field failed, so a source byte read from a failed
  // reader is not reported as an unknown value.
  if (r.failed()) return;
  switch (source) {
    case 1:
      v.leaf_node_source = LeafNodeSource::key_package;
      read(r, v.lifetime);
      break;
    case 2:
      v.leaf_node_source = LeafNodeSource::update;
      break;
    case 3:
      v.leaf_node_source = LeafNodeSource::commit;
      v.parent_hash = r.opaque();
      break;
    default:
      r.fail(unknown_value(source));
      return;
  }
  read(r, v.extensions);
  v.signature = r.opaque();
}

Bytes leaf_node_tbs(const LeafNode& v, BytesView group_id, std::uint32_t leaf_index) {
  Writer w(256);
  write_leaf_body(w, v);
  // Leaves from an update or a commit are bound to a group and a leaf position, while key-package
  // leaves are signed without either.
  if (v.leaf_node_source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  auto out = w.finish();
  return out ? std::move(*out) : Bytes{};
}

}  // namespace mls
