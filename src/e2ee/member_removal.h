#pragma once
// Removing members by leaf index: commit, merge at once, rotate the frame keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "e2ee/e2ee_error.h"
#include "e2ee/mls_session.h"

namespace zandrel::e2ee {

struct RemovalCommit {
  std::vector<std::uint8_t> commit;                  // MLSMessage for the remaining members
  std::optional<std::vector<std::uint8_t>> welcome;  // never present for removals
};

// One Remove proposal per leaf index, in the order given.
[[nodiscard]] std::expected<RemovalCommit, E2eeError> remove_members_and_commit(
    MlsSession& mls, std::span<const std::uint32_t> leaf_indices);

}  // namespace zandrel::e2ee
