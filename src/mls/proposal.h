/*
 * Declares the proposal bodies a Commit can carry, the pre-shared key identifier, and the tagged
 * Proposal and ProposalOrRef wrappers, together with their codec functions. Each wrapper's variant
 * order fixes its wire tag as index plus one, so ProposalType and ProposalOrRefType must list
 * their values in the same order as the variants.
 */
#pragma once
// Proposals and their references inside a Commit.

#include <cstdint>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/key_package.h"
#include "mls/leaf_node.h"

namespace mls {

// Reading rejects any other first byte of a PreSharedKeyID.
enum class PSKType : std::uint8_t { external = 1, resumption = 2 };
// Reading rejects usage bytes outside 1 to 3.
enum class ResumptionPSKUsage : std::uint8_t { application = 1, reinit = 2, branch = 3 };

// Which fields are written depends on psktype, while equality compares every field, including ones
// the current type leaves unused.
struct PreSharedKeyID {
  PSKType psktype = PSKType::external;
  Bytes psk_id;                                                   // external
  ResumptionPSKUsage usage = ResumptionPSKUsage::application;     // resumption
  Bytes psk_group_id;                                             // resumption
  std::uint64_t psk_epoch = 0;                                    // resumption
  Bytes psk_nonce;
  friend bool operator==(const PreSharedKeyID&, const PreSharedKeyID&) = default;
};

struct Add {
  KeyPackage key_package;
  friend bool operator==(const Add&, const Add&) = default;
};
struct Update {
  LeafNode leaf_node;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Remove {
  std::uint32_t removed = 0;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct PreSharedKey {
  PreSharedKeyID psk;
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};
struct ReInit {
  Bytes group_id;
  // These defaults are replaced by whatever a decoded message carries.
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = kCipherSuite;
  Extensions extensions;
  friend bool operator==(const ReInit&, const ReInit&) = default;
};
struct ExternalInit {
  Bytes kem_output;
  friend bool operator==(const ExternalInit&, const ExternalInit&) = default;
};
struct GroupContextExtensions {
  Extensions extensions;
  friend bool operator==(const GroupContextExtensions&, const GroupContextExtensions&) = default;
};

// Proposal types in wire order: the variant index plus one is the type on the wire.
enum class ProposalType : std::uint16_t {
  // Reordering this enum or the Proposal variant breaks the mapping in proposal_type and on the
  // wire.
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};

struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>
      content;

  // Seven alternatives map to the seven enum values, index 0 to 6 becoming 1 to 7, so no range
  // check is needed.
  [[nodiscard]] ProposalType proposal_type() const {
    return static_cast<ProposalType>(content.index() + 1);
  }
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

enum class ProposalOrRefType : std::uint8_t { proposal = 1, reference = 2 };

struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // a proposal by value, or a ProposalRef

  // Each accessor returns null when the other alternative is held, so callers can test the pointer
  // instead of the tag.
  [[nodiscard]] const Proposal* proposal() const { return std::get_if<Proposal>(&value); }
  [[nodiscard]] const Bytes* reference() const { return std::get_if<Bytes>(&value); }
  friend bool operator==(const ProposalOrRef&, const ProposalOrRef&) = default;
};

void write(Writer& w, const PreSharedKeyID& v);
void read(Reader& r, PreSharedKeyID& v);
void write(Writer& w, const Add& v);
void read(Reader& r, Add& v);
void write(Writer& w, const Update& v);
void read(Reader& r, Update& v);
void write(Writer& w, const Remove& v);
void read(Reader& r, Remove& v);
void write(Writer& w, const PreSharedKey& v);
void read(Reader& r, PreSharedKey& v);
void write(Writer& w, const ReInit& v);
void read(Reader& r, ReInit& v);
void write(Writer& w, const ExternalInit& v);
void read(Reader& r, ExternalInit& v);
void write(Writer& w, const GroupContextExtensions& v);
void read(Reader& r, GroupContextExtensions& v);
void write(Writer& w, const Proposal& v);
void read(Reader& r, Proposal& v);
void write(Writer& w, const ProposalOrRef& v);
void read(Reader& r, ProposalOrRef& v);

}  // namespace mls
