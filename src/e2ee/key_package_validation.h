#pragma once
// Checks a received KeyPackage before it is added to the group.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "e2ee/e2ee_error.h"
#include "mls/key_package.h"

namespace zandrel::e2ee {

// Decodes each key package (every byte must be used) and checks it as a member that adds
// it must: version, cipher suite, leaf source and lifetime at `now`, both signatures,
// distinct init and encryption keys, and extensions allowed and announced. Stops at the
// first failure, which carries the MLS library's text.
[[nodiscard]] std::expected<std::vector<mls::KeyPackage>, E2eeError> validate_key_packages(
    std::span<const std::vector<std::uint8_t>> key_packages, std::uint64_t now);

}  // namespace zandrel::e2ee
