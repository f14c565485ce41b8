/*
 * Plain message structs, each paired with a write/read overload in the shared Writer/Reader codec.
 * The defaulted operator== on every struct compares all members, so a value that has been written
 * and read back can be checked for equality with the original. GroupInfo also has a signing view,
 * group_info_tbs, which is its encoding without the trailing signature.
 */
#pragma once
// Welcome, the GroupInfo it carries and the per-joiner GroupSecrets.

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/group_context.h"
#include "mls/hpke_ciphertext.h"
#include "mls/proposal.h"

namespace mls {

// Field order here is the wire order: everything up to signer is covered by the signature, and
// signature comes last.
struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

struct PathSecret {
  Bytes path_secret;
  friend bool operator==(const PathSecret&, const PathSecret&) = default;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Empty when the joiner gets no path secret; it is encoded through the optional overload of
  // write and read.
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyID> psks;
  friend bool operator==(const GroupSecrets&, const GroupSecrets&) = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HPKECiphertext encrypted_group_secrets;
  friend bool operator==(const EncryptedGroupSecrets&, const EncryptedGroupSecrets&) = default;
};

struct Welcome {
  // A default-constructed Welcome carries kCipherSuite; read replaces it with the decoded value.
  std::uint16_t cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

void write(Writer& w, const GroupInfo& v);
void read(Reader& r, GroupInfo& v);
// The content the GroupInfo signature covers. Too large to encode gives empty bytes.
Bytes group_info_tbs(const GroupInfo& v);
void write(Writer& w, const PathSecret& v);
void read(Reader& r, PathSecret& v);
void write(Writer& w, const GroupSecrets& v);
void read(Reader& r, GroupSecrets& v);
void write(Writer& w, const EncryptedGroupSecrets& v);
void read(Reader& r, EncryptedGroupSecrets& v);
void write(Writer& w, const Welcome& v);
void read(Reader& r, Welcome& v);

}  // namespace mls
