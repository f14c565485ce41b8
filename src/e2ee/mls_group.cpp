// Placeholder until the MLS library's group layer exists; its owner replaces the whole file.
#include "e2ee/mls_group.h"

#include "mls/key_schedule.h"

namespace zandrel::e2ee {
namespace {

std::unexpected<E2eeError> unavailable() {
  return std::unexpected(E2eeError::mls("MLS group operations are not available yet"));
}

}  // namespace

std::expected<SecretBytes, E2eeError> group_export(const MlsGroup& group, std::string_view label,
                                                  std::size_t length) {
  auto secret = mls::mls_exporter(group.exporter_secret.span(), label, {}, length);
  if (!secret) return std::unexpected(E2eeError(secret.error()));
  return std::move(*secret);
}

std::expected<MlsGroup, E2eeError> group_create(MlsIdentity&, std::span<const std::uint8_t>,
                                                std::uint64_t) {
  return unavailable();
}

std::expected<OutgoingCommit, E2eeError> group_commit(MlsGroup&, MlsIdentity&,
                                                      std::span<const mls::KeyPackage>,
                                                      std::span<const std::uint32_t>) {
  return unavailable();
}

std::expected<void, E2eeError> group_merge_pending(MlsGroup&, MlsIdentity&) { return unavailable(); }

std::expected<bool, E2eeError> group_process(MlsGroup&, MlsIdentity&, const mls::MLSMessage&) {
  return unavailable();
}

std::expected<void, E2eeError> group_merge_staged(MlsGroup&, MlsIdentity&) { return unavailable(); }

std::expected<MlsGroup, E2eeError> group_join(MlsIdentity&, const mls::Welcome&) {
  return unavailable();
}

}  // namespace zandrel::e2ee
