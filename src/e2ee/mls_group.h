#pragma once
// How the voice layer sets up the MLS library's group: the configuration every member
// uses, the founder's leaf, the signer taken from the identity, the member map of an
// epoch, and joining from a Welcome with the identity's stored key packages.

#include <cstdint>
#include <expected>
#include <span>

#include "e2ee/e2ee_error.h"
#include "e2ee/frame_keys.h"
#include "e2ee/mls_identity.h"
#include "mls/group.h"

namespace zandrel::e2ee {

// PrivateMessage handshakes only, no padding, ratchet tree in every Welcome, no resumption
// PSKs kept, sender ratchet tolerance 5 and forward distance 1000.
[[nodiscard]] mls::GroupConfig voice_group_config();

[[nodiscard]] mls::SigningIdentity signer_of(const MlsIdentity& identity);

// Every non-blank leaf with its credential's identity bytes.
[[nodiscard]] MemberMap group_members(const mls::Group& group);

// A group of one member (the identity at leaf 0, epoch 0); `now` sets the leaf lifetime.
[[nodiscard]] std::expected<mls::Group, E2eeError> group_create(
    MlsIdentity& identity, std::span<const std::uint8_t> group_id, std::uint64_t now);

// Joins from a Welcome addressed to one of the identity's stored key packages; the tree
// comes from the Welcome.
[[nodiscard]] std::expected<mls::Group, E2eeError> group_join(MlsIdentity& identity,
                                                              const mls::Welcome& welcome);

}  // namespace zandrel::e2ee
