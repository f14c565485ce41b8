#pragma once
// Adding a member from its key package: commit, merge at once, rotate the frame keys.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "e2ee/e2ee_error.h"
#include "e2ee/mls_session.h"
#include "mls/clock.h"

namespace zandrel::e2ee {

struct AddedMember {
  std::vector<std::uint8_t> commit;   // MLSMessage for the existing members
  std::vector<std::uint8_t> welcome;  // MLSMessage for the newcomer
};

// `key_package` is one KeyPackage, not wrapped in an MLSMessage. The group stays within
// 4096 members, so every leaf index fits the key id.
[[nodiscard]] std::expected<AddedMember, E2eeError> add_member_and_commit(
    MlsSession& mls, std::span<const std::uint8_t> key_package);
[[nodiscard]] std::expected<AddedMember, E2eeError> add_member_and_commit(
    MlsSession& mls, std::span<const std::uint8_t> key_package, const mls::Clock& clock);

}  // namespace zandrel::e2ee
