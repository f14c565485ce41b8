#pragma once
// MLSMessage bytes in and out of the voice layer, with failures as E2eeError::Mls.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "e2ee/e2ee_error.h"
#include "mls/mls_message.h"

namespace zandrel::e2ee {

// The whole input must be one MLSMessage; the codec's text names the fault.
[[nodiscard]] std::expected<mls::MLSMessage, E2eeError> decode_mls_message(
    std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, E2eeError> mls_message_to_bytes(
    const mls::MLSMessage& message);

}  // namespace zandrel::e2ee
