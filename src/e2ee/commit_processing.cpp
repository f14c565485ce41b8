/*
 * Applies a Commit in a fixed order: membership check, decoding, wire-format check, processing,
 * merge, then frame-key update. Only a public or private MLS message is processed, and it must
 * yield a staged commit. After the merge, an inactive group means the Commit removed the local
 * member, so the frame keys are cleared. Otherwise they are rotated to the new epoch.
 */
#include "e2ee/commit_processing.h"

#include <variant>

#include "e2ee/mls_message_codec.h"
#include "mls/clock.h"

namespace zandrel::e2ee {

std::expected<CommitOutcome, E2eeError> process_commit(MlsSession& mls,
                                                       std::span<const std::uint8_t> commit) {
  if (!is_member(mls)) return std::unexpected(E2eeError::not_a_member());
  auto message = decode_mls_message(commit);
  if (!message) return std::unexpected(message.error());
  const auto format = message->wire_format();
  if (format != mls::WireFormat::mls_public_message &&
      format != mls::WireFormat::mls_private_message) {
    return std::unexpected(E2eeError::mls("Wrong wire format"));
  }
  // The group is dereferenced below, so a missing one is also reported as NotAMember.
  if (!mls.group) return std::unexpected(E2eeError::not_a_member());
  mls::Group& group = *mls.group;
  // Processing is checked against the current system time.
  auto processed = group.process(*message, mls::SystemClock{}.now());
  if (!processed) return std::unexpected(E2eeError(processed.error()));
  auto* staged = std::get_if<mls::StagedCommit>(&processed->content);
  // A proposal is dropped here, never stored, so no later own commit can carry it.
  if (staged == nullptr) return std::unexpected(E2eeError::unexpected_message("Commit erwartet"));
  // The staged commit is consumed by the merge. After this point the group is in the new epoch
  // even if a later step fails.
  if (auto merged = group.merge_staged_commit(std::move(*staged)); !merged) {
    return std::unexpected(E2eeError(merged.error()));
  }
  if (!group.is_active()) {
    // Clearing the keys leaves no frame keys from the epoch the local member was removed in.
    clear_frame_keys(mls);
    return CommitOutcome::self_removed();
  }
  // A failed rotation does not undo the merge. The group stays in the new epoch.
  if (auto rotated = rotate_frame_keys(mls); !rotated) return std::unexpected(rotated.error());
  return CommitOutcome::epoch_advanced(group.epoch());
}

}  // namespace zandrel::e2ee
