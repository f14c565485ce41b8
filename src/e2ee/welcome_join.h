#pragma once
// Joining the channel's group from a Welcome with the pending identity.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "e2ee/e2ee_error.h"
#include "e2ee/mls_identity.h"
#include "e2ee/mls_session.h"

namespace zandrel::e2ee {

// Without a pending identity nothing happens. Otherwise the identity is used up: on
// success the joined session replaces the old one; on failure the old one stays.
[[nodiscard]] std::expected<void, E2eeError> join_from_welcome(
    std::optional<MlsIdentity>& pending_identity, std::optional<MlsSession>& mls,
    std::span<const std::uint8_t> welcome);

}  // namespace zandrel::e2ee
