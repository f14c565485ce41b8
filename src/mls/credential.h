#pragma once
// Credentials: who a leaf belongs to. Basic carries opaque identity bytes; X.509 chains
// decode and re-encode but are never validated by this library.

#include <cstdint>
#include <vector>

#include "mls/codec.h"

namespace mls {

enum class CredentialType : std::uint16_t { basic = 1, x509 = 2 };

struct Certificate {
  Bytes cert_data;
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

struct Credential {
  CredentialType credential_type = CredentialType::basic;
  Bytes identity;                         // basic
  std::vector<Certificate> certificates;  // x509

  static Credential basic(Bytes identity) {
    return Credential{CredentialType::basic, std::move(identity), {}};
  }
  friend bool operator==(const Credential&, const Credential&) = default;
};

void write(Writer& w, const Certificate& v);
void read(Reader& r, Certificate& v);
void write(Writer& w, const Credential& v);
void read(Reader& r, Credential& v);

}  // namespace mls
