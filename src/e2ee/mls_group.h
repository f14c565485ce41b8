#pragma once
// Placeholder until the MLS library's group layer exists; its owner replaces the whole file.
// The channel's MLS group as the voice layer sees it: its state, epoch, own leaf, members
// and exporter, and the group operations the voice layer asks of the MLS library.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/secret_bytes.h"
#include "e2ee/e2ee_error.h"
#include "e2ee/frame_keys.h"
#include "e2ee/mls_identity.h"
#include "mls/key_package.h"
#include "mls/mls_message.h"

namespace zandrel::e2ee {

class MlsGroup {
 public:
  enum class State : std::uint8_t { Operational, PendingCommit, Inactive };

  State state = State::Operational;
  std::uint64_t epoch = 0;
  std::uint32_t own_leaf_index = 0;
  MemberMap members;           // non-blank leaves with their credential identities
  SecretBytes exporter_secret;  // of the current epoch
};

// MLS-Exporter(label, empty context, length) of the group's current epoch.
[[nodiscard]] std::expected<SecretBytes, E2eeError> group_export(const MlsGroup& group,
                                                                 std::string_view label,
                                                                 std::size_t length);

// A new group of one member (the identity, at leaf 0, epoch 0) with the voice group
// configuration; `now` sets the founder leaf's lifetime.
[[nodiscard]] std::expected<MlsGroup, E2eeError> group_create(MlsIdentity& identity,
                                                              std::span<const std::uint8_t> group_id,
                                                              std::uint64_t now);

struct OutgoingCommit {
  mls::MLSMessage commit;
  std::optional<mls::MLSMessage> welcome;  // only when members are added
};

// Builds a Commit of Add proposals for `adds`, then Remove proposals for `removes`, and
// leaves it pending in the group.
[[nodiscard]] std::expected<OutgoingCommit, E2eeError> group_commit(
    MlsGroup& group, MlsIdentity& identity, std::span<const mls::KeyPackage> adds,
    std::span<const std::uint32_t> removes);
// Applies the group's pending commit: the group moves to the next epoch.
[[nodiscard]] std::expected<void, E2eeError> group_merge_pending(MlsGroup& group,
                                                                 MlsIdentity& identity);

// Processes a received handshake message; true when it was a Commit, which is then staged.
[[nodiscard]] std::expected<bool, E2eeError> group_process(MlsGroup& group, MlsIdentity& identity,
                                                           const mls::MLSMessage& message);
// Applies the staged received Commit.
[[nodiscard]] std::expected<void, E2eeError> group_merge_staged(MlsGroup& group,
                                                                MlsIdentity& identity);

// Joins from a Welcome addressed to one of the identity's stored key packages.
[[nodiscard]] std::expected<MlsGroup, E2eeError> group_join(MlsIdentity& identity,
                                                            const mls::Welcome& welcome);

}  // namespace zandrel::e2ee
