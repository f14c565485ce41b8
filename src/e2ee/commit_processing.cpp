#include "e2ee/commit_processing.h"

#include "e2ee/mls_message_codec.h"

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
  auto is_commit = group_process(mls.group, mls.identity, *message);
  if (!is_commit) return std::unexpected(is_commit.error());
  if (!*is_commit) return std::unexpected(E2eeError::unexpected_message("Commit erwartet"));
  if (auto merged = group_merge_staged(mls.group, mls.identity); !merged) {
    return std::unexpected(merged.error());
  }
  if (mls.group.state == MlsGroup::State::Inactive) {
    clear_frame_keys(mls);
    return CommitOutcome::self_removed();
  }
  if (auto rotated = rotate_frame_keys(mls); !rotated) return std::unexpected(rotated.error());
  return CommitOutcome::epoch_advanced(mls.group.epoch);
}

}  // namespace zandrel::e2ee
