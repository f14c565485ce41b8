#pragma once
// Opening a received media frame under the current or the previous epoch's frame keys.

#include <cstdint>
#include <expected>
#include <span>

#include "e2ee/decrypted_frame.h"
#include "e2ee/e2ee_error.h"
#include "e2ee/mls_session.h"

namespace zandrel::e2ee {

// Opens `protected_frame` (SFrame header, ciphertext, tag) with `metadata`, the media
// packet header that preceded it, as the first part of the associated data. Only a frame
// that authenticates changes the replay window; a receiver key made on the way stays.
[[nodiscard]] std::expected<DecryptedFrame, E2eeError> decrypt_frame(
    MlsSession& mls, std::span<const std::uint8_t> protected_frame,
    std::span<const std::uint8_t> metadata);

}  // namespace zandrel::e2ee
