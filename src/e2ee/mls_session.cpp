/*
 * Keeps one member's MLS session and its frame keys in step with the group's epoch.
 * new_mls_session and rotate_frame_keys both take their keys from build_frame_keys. That function
 * exports a base key from the active group and assembles it with the member map, the epoch and the
 * member's own leaf index. Rotation keeps exactly one previous epoch alongside the current one.
 */
#include "e2ee/mls_session.h"

#include "e2ee/mls_group.h"

#include <string_view>
#include <utility>

namespace zandrel::e2ee {

MlsSession::~MlsSession() {
  drop_mls_identity(identity);
  group.reset();
  current_keys.reset();
  previous_keys.reset();
}

namespace {

constexpr std::string_view BASE_KEY_LABEL = "SFrame 1.0 Base Key";

}  // namespace

bool is_member(const MlsSession& mls) {
  // Keys without a group count as membership, while keys with an inactive group, or no keys at
  // all, do not.
  return mls.current_keys.has_value() && (!mls.group || mls.group->is_active());
}

std::expected<MlsSession, E2eeError> new_mls_session(MlsIdentity identity, mls::Group group) {
  MlsSession mls;
  mls.identity = std::move(identity);
  mls.group = std::move(group);
  auto keys = build_frame_keys(mls);
  if (!keys) return std::unexpected(keys.error());  // `mls` releases identity and group
  mls.current_keys = std::move(*keys);
  return mls;
}

std::expected<FrameKeys, E2eeError> build_frame_keys(const MlsSession& mls) {
  if (!mls.group || !mls.group->is_active()) {
    return std::unexpected(E2eeError::mls("Tried to use a group after being evicted from it."));
  }
  const mls::Group& group = *mls.group;
  // Every member of the epoch exports with the same label, empty context and length, which gives
  // them one shared base key.
  auto base_key = group.export_secret(BASE_KEY_LABEL, {}, BASE_KEY_LENGTH);
  if (!base_key) return std::unexpected(E2eeError(base_key.error()));
  return assemble_frame_keys(std::move(*base_key), group_members(group), group.epoch(),
                             group.own_leaf_index());
}

std::expected<void, E2eeError> rotate_frame_keys(MlsSession& mls) {
  auto next = build_frame_keys(mls);
  if (!next) return std::unexpected(next.error());
  rotate_frame_keys(mls, std::move(*next));
  return {};
}

void rotate_frame_keys(MlsSession& mls, FrameKeys next) {
  std::optional<FrameKeys> old_current = std::exchange(mls.current_keys, std::move(next));
  mls.previous_keys.reset();
  mls.previous_keys = std::move(old_current);
}

void clear_frame_keys(MlsSession& mls) {
  mls.current_keys.reset();
  mls.previous_keys.reset();
}

}  // namespace zandrel::e2ee
