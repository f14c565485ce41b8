#pragma once
// Protecting an outgoing media frame under the current epoch's frame keys.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "e2ee/e2ee_error.h"
#include "e2ee/mls_session.h"

namespace zandrel::e2ee {

// Returns the protected frame: SFrame header, ciphertext and 16-byte tag, one allocation.
// The associated data is `metadata` (the media packet header that will precede the frame)
// followed by the SFrame header; `metadata` is not part of the result. Key and salt of a
// context are derived on its first frame in an epoch.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, E2eeError> encrypt_frame(
    MlsSession& mls, std::uint64_t context_id, std::span<const std::uint8_t> payload,
    std::span<const std::uint8_t> metadata);

}  // namespace zandrel::e2ee
