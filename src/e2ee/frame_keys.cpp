#include "e2ee/frame_keys.h"

#include <utility>

namespace zandrel::e2ee {

std::expected<FrameKeys, E2eeError> assemble_frame_keys(SecretBytes base_key, MemberMap members,
                                                        std::uint64_t epoch,
                                                        std::uint32_t own_index) {
  // Counts members, not leaf indices: a high leaf index in a small group is refused only
  // when that member sends.
  if (members.size() > MAX_GROUP_MEMBERS) return std::unexpected(E2eeError::group_too_large());
  FrameKeys keys;
  keys.base_key = std::move(base_key);
  keys.members = std::move(members);
  keys.epoch = epoch;
  keys.own_index = own_index;
  return keys;
}

}  // namespace zandrel::e2ee
