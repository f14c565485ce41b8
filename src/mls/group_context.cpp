/*
 * Encodes and decodes a GroupContext field by field in one fixed order, so read must take the
 * fields exactly as write emits them.
 */
#include "mls/group_context.h"

namespace mls {

void write(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  write(w, v.extensions);
}

void read(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  read(r, v.extensions);
}

}  // namespace mls
