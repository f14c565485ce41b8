/*
 * Removes members by leaf index in one commit, merges it at once and rotates the frame keys to the
 * new epoch. It returns the Commit bytes, plus a Welcome only when the library produced one.
 */
#include "e2ee/member_removal.h"

#include "e2ee/mls_message_codec.h"
#include "mls/clock.h"

namespace zandrel::e2ee {

std::expected<RemovalCommit, E2eeError> remove_members_and_commit(
    MlsSession& mls, std::span<const std::uint32_t> leaf_indices) {
  if (!is_member(mls)) return std::unexpected(E2eeError::not_a_member());
  if (!mls.group) return std::unexpected(E2eeError::not_a_member());
  mls::Group& group = *mls.group;
  if (group.has_pending_commit()) {
    return std::unexpected(E2eeError::mls("Can't execute operation because a pending commit exists."));
  }
  // This is tested after the pending-commit check, so when both conditions hold the pending commit
  // is the error reported.
  if (leaf_indices.empty()) {
    return std::unexpected(E2eeError::mls("An empty list of KeyPackage references was provided."));
  }
  auto outgoing = group.remove_members(
      std::vector<std::uint32_t>(leaf_indices.begin(), leaf_indices.end()),
      *mls.identity.provider.random, mls::SystemClock{}.now());
  if (!outgoing) return std::unexpected(E2eeError(outgoing.error()));
  if (auto merged = group.merge_pending_commit(); !merged) {
    return std::unexpected(E2eeError(merged.error()));
  }
  // Rotation comes before encoding, so if encoding then fails, the group and the keys have already
  // moved to the new epoch.
  if (auto rotated = rotate_frame_keys(mls); !rotated) return std::unexpected(rotated.error());

  auto commit = mls_message_to_bytes(outgoing->commit);
  if (!commit) return std::unexpected(commit.error());
  RemovalCommit out{std::move(*commit), std::nullopt};
  if (outgoing->welcome) {
    auto welcome = mls_message_to_bytes(*outgoing->welcome);
    if (!welcome) return std::unexpected(welcome.error());
    out.welcome = std::move(*welcome);
  }
  return out;
}

}  // namespace zandrel::e2ee
