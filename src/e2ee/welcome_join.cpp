/*
 * Turns a received Welcome into this member's MLS session. It decodes the bytes, requires a
 * Welcome body, joins with the pending identity and wraps the group in a session. The old session
 * is replaced only at the very end, after every step has succeeded.
 */
#include "e2ee/welcome_join.h"

#include <utility>
#include <variant>

#include "e2ee/mls_group.h"
#include "e2ee/mls_message_codec.h"

namespace zandrel::e2ee {

std::expected<void, E2eeError> join_from_welcome(std::optional<MlsIdentity>& pending_identity,
                                                 std::optional<MlsSession>& mls,
                                                 std::span<const std::uint8_t> welcome) {
  // Returns success without touching anything, so a Welcome that arrives when no join is pending
  // is ignored.
  if (!pending_identity) return {};
  MlsIdentity identity = std::move(*pending_identity);
  // The slot is cleared before decoding, so any later failure still uses up the identity.
  pending_identity.reset();

  auto message = decode_mls_message(welcome);
  if (!message) return std::unexpected(message.error());
  const auto* body = std::get_if<mls::Welcome>(&message->body);
  // Any decoded message other than a Welcome becomes an unexpected-message error.
  if (body == nullptr) return std::unexpected(E2eeError::unexpected_message("Welcome erwartet"));
  auto group = group_join(identity, *body);
  if (!group) return std::unexpected(group.error());
  auto session = new_mls_session(std::move(identity), std::move(*group));
  if (!session) return std::unexpected(session.error());
  mls.reset();
  mls = std::move(*session);
  return {};
}

}  // namespace zandrel::e2ee
