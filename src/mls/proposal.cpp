/*
 * Encodes and decodes each proposal body field by field. A Proposal is written as a 16-bit type
 * followed by its alternative, and a ProposalOrRef as an 8-bit tag followed by a proposal or
 * reference bytes. Both tags are the variant index plus one, so reading depends on the variant
 * order in the header.
 */
#include "mls/proposal.h"

namespace mls {

// The fields after the type depend on it: external writes psk_id, while resumption writes the
// usage, group ID and epoch; the nonce always ends the entry.
void write(Writer& w, const PreSharedKeyID& v) {
  w.u8(static_cast<std::uint8_t>(v.psktype));
  if (v.psktype == PSKType::external) {
    w.opaque(v.psk_id);
  } else {
    w.u8(static_cast<std::uint8_t>(v.usage));
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.opaque(v.psk_nonce);
}

void read(Reader& r, PreSharedKeyID& v) {
  const auto type = r.u8();
  // Returns before touching v if the type byte could not be read.
  if (r.failed()) return;
  if (type == 1) {
    v.psktype = PSKType::external;
    v.psk_id = r.opaque();
  } else if (type == 2) {
    v.psktype = PSKType::resumption;
    const auto usage = r.u8();
    // The range check runs only after a successful read, so a short input keeps its own failure
    // instead of an unknown-value error; a usage of 0 or 4 is rejected.
    if (r.ok() && (usage < 1 || usage > 3)) {
      r.fail(unknown_value(usage));
      return;
    }
    v.usage = static_cast<ResumptionPSKUsage>(usage);
    v.psk_group_id = r.opaque();
    v.psk_epoch = r.u64();
  } else {
    r.fail(unknown_value(type));
    return;
  }
  v.psk_nonce = r.opaque();
}

void write(Writer& w, const Add& v) { write(w, v.key_package); }
void read(Reader& r, Add& v) { read(r, v.key_package); }
void write(Writer& w, const Update& v) { write(w, v.leaf_node); }
void read(Reader& r, Update& v) { read(r, v.leaf_node); }
void write(Writer& w, const Remove& v) { w.u32(v.removed); }
void read(Reader& r, Remove& v) { v.removed = r.u32(); }
void write(Writer& w, const PreSharedKey& v) { write(w, v.psk); }
void read(Reader& r, PreSharedKey& v) { read(r, v.psk); }

void write(Writer& w, const ReInit& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  write(w, v.extensions);
}

void read(Reader& r, ReInit& v) {
  v.group_id = r.opaque();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  read(r, v.extensions);
}

void write(Writer& w, const ExternalInit& v) { w.opaque(v.kem_output); }
void read(Reader& r, ExternalInit& v) { v.kem_output = r.opaque(); }
void write(Writer& w, const GroupContextExtensions& v) { write(w, v.extensions); }
void read(Reader& r, GroupContextExtensions& v) { read(r, v.extensions); }

void write(Writer& w, const Proposal& v) {
  w.u16(static_cast<std::uint16_t>(v.proposal_type()));
  write_alternative(w, v.content);
}

void read(Reader& r, Proposal& v) { read_tagged_alternative<std::uint16_t>(r, v.content); }

void write(Writer& w, const ProposalOrRef& v) {
  // Tag 1 is an inline proposal and 2 a reference, matching ProposalOrRefType.
  w.u8(static_cast<std::uint8_t>(v.value.index() + 1));
  write_alternative(w, v.value);
}

void read(Reader& r, ProposalOrRef& v) { read_tagged_alternative<std::uint8_t>(r, v.value); }

}  // namespace mls
