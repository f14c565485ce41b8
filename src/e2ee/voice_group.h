#pragma once
// Founding the channel's MLS group. The voice session's pending identity and MLS session
// are passed in as the slots they live in.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "e2ee/e2ee_error.h"
#include "e2ee/mls_identity.h"
#include "e2ee/mls_session.h"

namespace zandrel::e2ee {

// "zandrel-voice:" followed by the channel id in decimal, no terminator.
[[nodiscard]] std::vector<std::uint8_t> voice_group_id(std::uint64_t channel);

// Takes the pending identity (or makes one for `user`), founds the group for `channel`
// and puts the new session in place of the old one. On failure the pending identity is
// gone and the old session stays.
[[nodiscard]] std::expected<void, E2eeError> create_voice_group(
    std::optional<MlsIdentity>& pending_identity, std::optional<MlsSession>& mls,
    std::uint64_t user, std::uint64_t channel);

// A group of one member at epoch 0 and its session. The identity is used up either way.
[[nodiscard]] std::expected<MlsSession, E2eeError> create_mls_group(
    MlsIdentity identity, std::span<const std::uint8_t> group_id);

}  // namespace zandrel::e2ee
