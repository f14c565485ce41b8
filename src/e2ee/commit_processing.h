#pragma once
// Applying a Commit that another member sent.

#include <cstdint>
#include <expected>
#include <span>

#include "e2ee/e2ee_error.h"
#include "e2ee/mls_session.h"

namespace zandrel::e2ee {

struct CommitOutcome {
  enum class Kind : std::uint8_t { EpochAdvanced, SelfRemoved };

  static CommitOutcome epoch_advanced(std::uint64_t epoch) { return {Kind::EpochAdvanced, epoch}; }
  static CommitOutcome self_removed() { return {Kind::SelfRemoved, 0}; }

  Kind kind = Kind::EpochAdvanced;
  std::uint64_t epoch = 0;  // EpochAdvanced: the group's epoch after the merge
  friend bool operator==(const CommitOutcome&, const CommitOutcome&) = default;
};

// Decodes the Commit, lets the group process and merge it, then rotates the frame keys to
// the new epoch, or clears them when the Commit removed the local member (SelfRemoved).
[[nodiscard]] std::expected<CommitOutcome, E2eeError> process_commit(
    MlsSession& mls, std::span<const std::uint8_t> commit);

}  // namespace zandrel::e2ee
