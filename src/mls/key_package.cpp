#include "mls/key_package.h"

namespace mls {

namespace {

void write_tbs(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  write(w, v.leaf_node);
  write(w, v.extensions);
}

}  // namespace

void write(Writer& w, const KeyPackage& v) {
  write_tbs(w, v);
  w.opaque(v.signature);
}

void read(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  read(r, v.leaf_node);
  read(r, v.extensions);
  v.signature = r.opaque();
}

Bytes key_package_tbs(const KeyPackage& v) {
  Writer w(512);
  write_tbs(w, v);
  auto out = w.finish();
  return out ? std::move(*out) : Bytes{};
}

}  // namespace mls
