#pragma once
// The local member's end-to-end state for one voice channel: its identity, the channel's
// MLS group and the frame keys of the current and the previous epoch.

#include <expected>
#include <optional>

#include "e2ee/e2ee_error.h"
#include "e2ee/frame_keys.h"
#include "e2ee/mls_identity.h"
#include "mls/group.h"

namespace zandrel::e2ee {

struct MlsSession {
  MlsSession() = default;
  MlsSession(MlsSession&&) noexcept = default;
  MlsSession& operator=(MlsSession&&) noexcept = default;
  // Releases identity, group, current keys and previous keys, in this order; every secret
  // is wiped as it goes.
  ~MlsSession();

  MlsIdentity identity;
  // Absent only in a session made from frame keys alone, which no MLS operation accepts.
  std::optional<mls::Group> group;
  std::optional<FrameKeys> current_keys;
  std::optional<FrameKeys> previous_keys;
};

// The member check: usable for frames and commits only with current keys and a group that
// still counts the local member in.
[[nodiscard]] bool is_member(const MlsSession& mls);

// A session for a group the identity founded or joined, with the frame keys of the
// group's current epoch. On failure identity and group are released.
[[nodiscard]] std::expected<MlsSession, E2eeError> new_mls_session(MlsIdentity identity,
                                                                   mls::Group group);

// Fresh frame keys for the group's current epoch; the session is not changed.
[[nodiscard]] std::expected<FrameKeys, E2eeError> build_frame_keys(const MlsSession& mls);

// Builds the keys of the group's current epoch and rotates to them; on failure both slots
// stay as they were.
[[nodiscard]] std::expected<void, E2eeError> rotate_frame_keys(MlsSession& mls);

// Makes `next` the current keys and the current ones the previous; the keys that were
// previous are released.
void rotate_frame_keys(MlsSession& mls, FrameKeys next);

// Releases both key slots.
void clear_frame_keys(MlsSession& mls);

}  // namespace zandrel::e2ee
