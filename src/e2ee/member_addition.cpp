/*
 * Adds one member to the session's group from a serialized key package and returns two MLSMessage
 * encodings: the Commit for the existing members and the Welcome for the newcomer. The package is
 * validated first. The commit is then created and merged at once, and the frame keys are rotated
 * to the new epoch before either message is encoded.
 */
#include "e2ee/member_addition.h"

#include "e2ee/key_package_validation.h"
#include "e2ee/mls_message_codec.h"

namespace zandrel::e2ee {

std::expected<AddedMember, E2eeError> add_member_and_commit(
    MlsSession& mls, std::span<const std::uint8_t> key_package) {
  return add_member_and_commit(mls, key_package, mls::SystemClock{});
}

std::expected<AddedMember, E2eeError> add_member_and_commit(MlsSession& mls,
                                                            std::span<const std::uint8_t> key_package,
                                                            const mls::Clock& clock) {
  if (!is_member(mls)) return std::unexpected(E2eeError::not_a_member());
  const std::vector<std::vector<std::uint8_t>> packages{
      std::vector<std::uint8_t>(key_package.begin(), key_package.end())};
  auto validated = validate_key_packages(packages, clock.now());
  if (!validated) return std::unexpected(validated.error());
  // is_member alone lets through a session made from frame keys only, and such a session has no
  // group to commit to.
  if (!mls.group) return std::unexpected(E2eeError::not_a_member());
  mls::Group& group = *mls.group;
  // The cap counts the current members plus the validated package, so a group already at the limit
  // refuses the addition.
  if (group.tree().member_count() + validated->size() > MAX_GROUP_MEMBERS) {
    return std::unexpected(E2eeError::group_too_large());
  }
  if (group.has_pending_commit()) {
    return std::unexpected(E2eeError::mls("Can't execute operation because a pending commit exists."));
  }
  auto outgoing = group.add_members(*validated, *mls.identity.provider.random, clock.now());
  if (!outgoing) return std::unexpected(E2eeError(outgoing.error()));
  // Merging right away moves the group to the new epoch, and rotate_frame_keys then exports that
  // epoch's keys.
  if (auto merged = group.merge_pending_commit(); !merged) {
    return std::unexpected(E2eeError(merged.error()));
  }
  if (auto rotated = rotate_frame_keys(mls); !rotated) return std::unexpected(rotated.error());

  auto commit = mls_message_to_bytes(outgoing->commit);
  if (!commit) return std::unexpected(commit.error());
  if (!outgoing->welcome) return std::unexpected(E2eeError::mls("Welcome missing from the Commit"));
  auto welcome = mls_message_to_bytes(*outgoing->welcome);
  if (!welcome) return std::unexpected(welcome.error());
  return AddedMember{std::move(*commit), std::move(*welcome)};
}

}  // namespace zandrel::e2ee
