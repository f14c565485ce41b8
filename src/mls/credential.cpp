/*
 * Writes and reads a Credential as a 16-bit type followed by either the basic identity bytes or
 * the X.509 certificate vector.
 */
#include "mls/credential.h"

namespace mls {

void write(Writer& w, const Certificate& v) { w.opaque(v.cert_data); }
void read(Reader& r, Certificate& v) { v.cert_data = r.opaque(); }

void write(Writer& w, const Credential& v) {
  w.u16(static_cast<std::uint16_t>(v.credential_type));
  if (v.credential_type == CredentialType::basic) {
    w.opaque(v.identity);
  } else {
    write(w, v.certificates);
  }
}

void read(Reader& r, Credential& v) {
  const auto type = r.u16();
  if (r.failed()) return;
  switch (type) {
    case 1:
      v.credential_type = CredentialType::basic;
      v.identity = r.opaque();
      return;
    case 2:
      v.credential_type = CredentialType::x509;
      read(r, v.certificates);
      return;
    // Any other type fails the reader with UnknownValue and leaves the credential's fields as they
    // were.
    default:
      r.fail(unknown_value(type));
  }
}

}  // namespace mls
