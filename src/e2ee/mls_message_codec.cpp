/*
 * Wraps the library's MLSMessage decoding and encoding, turning each library error into an
 * E2eeError so callers handle one error type; successful values pass through unchanged.
 */
#include "e2ee/mls_message_codec.h"

#include "mls/codec.h"

namespace zandrel::e2ee {

std::expected<mls::MLSMessage, E2eeError> decode_mls_message(std::span<const std::uint8_t> bytes) {
  auto message = mls::decode_mls_message(bytes);
  if (!message) return std::unexpected(E2eeError(message.error()));
  return std::move(*message);
}

std::expected<std::vector<std::uint8_t>, E2eeError> mls_message_to_bytes(
    const mls::MLSMessage& message) {
  auto bytes = mls::encode(message);
  if (!bytes) return std::unexpected(E2eeError(bytes.error()));
  return std::move(*bytes);
}

}  // namespace zandrel::e2ee
