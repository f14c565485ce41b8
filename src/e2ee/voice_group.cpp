/*
 * Founds the MLS group of a voice channel. create_voice_group takes the pending identity, or makes
 * one from the user id, and builds the group id from the channel. It then calls create_mls_group,
 * which creates a group at the current system time and wraps it in a session, and finally puts
 * that session into the caller's slot.
 */
#include "e2ee/voice_group.h"

#include <string>
#include <utility>

#include "e2ee/mls_group.h"
#include "mls/clock.h"

namespace zandrel::e2ee {

std::vector<std::uint8_t> voice_group_id(std::uint64_t channel) {
  // For example, channel 42 gives the 16 bytes of "zandrel-voice:42".
  const std::string id = "zandrel-voice:" + std::to_string(channel);
  return std::vector<std::uint8_t>(id.begin(), id.end());
}

std::expected<MlsSession, E2eeError> create_mls_group(MlsIdentity identity,
                                                      std::span<const std::uint8_t> group_id) {
  auto group = group_create(identity, group_id, mls::SystemClock{}.now());
  if (!group) return std::unexpected(group.error());  // `identity` is wiped on return
  return new_mls_session(std::move(identity), std::move(*group));
}

std::expected<void, E2eeError> create_voice_group(std::optional<MlsIdentity>& pending_identity,
                                                  std::optional<MlsSession>& mls,
                                                  std::uint64_t user, std::uint64_t channel) {
  // Empties the slot before anything can fail, so a failed founding never leaves the identity
  // there for reuse.
  std::optional<MlsIdentity> identity = std::exchange(pending_identity, std::nullopt);
  if (!identity) {
    auto fresh = new_member_identity(decimal_user_id(user));
    if (!fresh) return std::unexpected(fresh.error());
    identity = std::move(*fresh);
  }
  auto session = create_mls_group(std::move(*identity), voice_group_id(channel));
  if (!session) return std::unexpected(session.error());
  // Reached only after founding succeeded, so on failure the old session stays; otherwise the old
  // one is destroyed before the new one moves in.
  mls.reset();
  mls = std::move(*session);
  return {};
}

}  // namespace zandrel::e2ee
