/*
 * Encodes and decodes UpdatePathNode, UpdatePath and Commit field by field in declaration order,
 * delegating vectors and the optional path to the codec.h templates; each read mirrors its write
 * exactly.
 */
#include "mls/commit.h"

namespace mls {

void write(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  write(w, v.encrypted_path_secret);
}

void read(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  read(r, v.encrypted_path_secret);
}

void write(Writer& w, const UpdatePath& v) {
  write(w, v.leaf_node);
  write(w, v.nodes);
}

void read(Reader& r, UpdatePath& v) {
  read(r, v.leaf_node);
  read(r, v.nodes);
}

void write(Writer& w, const Commit& v) {
  write(w, v.proposals);
  write(w, v.path);
}

void read(Reader& r, Commit& v) {
  read(r, v.proposals);
  read(r, v.path);
}

}  // namespace mls
