/*
 * Binary encoders and decoders for the Welcome message and its parts. Each read consumes fields in
 * exactly the order the matching write emits them, so any field added to one must be added to the
 * other at the same place.
 */
#include "mls/welcome.h"

namespace mls {

namespace {

// The GroupInfo fields without the signature, shared by write and group_info_tbs so the signed
// bytes and the encoded bytes can never drift apart.
void write_tbs(Writer& w, const GroupInfo& v) {
  write(w, v.group_context);
  write(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

}  // namespace

void write(Writer& w, const GroupInfo& v) {
  write_tbs(w, v);
  w.opaque(v.signature);
}

// Read in the same order that write_tbs writes and then the signature, matching write below.
void read(Reader& r, GroupInfo& v) {
  read(r, v.group_context);
  read(r, v.extensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}

Bytes group_info_tbs(const GroupInfo& v) {
  Writer w(1024);
  write_tbs(w, v);
  auto out = w.finish();
  // A failed encoding collapses to empty bytes, so a caller cannot tell it apart from a real empty
  // encoding by the result alone.
  return out ? std::move(*out) : Bytes{};
}

void write(Writer& w, const PathSecret& v) { w.opaque(v.path_secret); }
void read(Reader& r, PathSecret& v) { v.path_secret = r.opaque(); }

void write(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret);
  write(w, v.path_secret);
  write(w, v.psks);
}

void read(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.opaque();
  read(r, v.path_secret);
  read(r, v.psks);
}

void write(Writer& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  write(w, v.encrypted_group_secrets);
}

void read(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  read(r, v.encrypted_group_secrets);
}

void write(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  write(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}

void read(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  read(r, v.secrets);
  v.encrypted_group_info = r.opaque();
}

}  // namespace mls
