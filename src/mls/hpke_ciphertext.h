#pragma once
// HPKECiphertext: an HPKE encapsulated key and the sealed bytes.

#include "mls/codec.h"

namespace mls {

struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  friend bool operator==(const HPKECiphertext&, const HPKECiphertext&) = default;
};

inline void write(Writer& w, const HPKECiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}

inline void read(Reader& r, HPKECiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

}  // namespace mls
