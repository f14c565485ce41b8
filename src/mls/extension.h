#pragma once
// Extensions as carried on the wire: a type and its opaque body. The library interprets
// the bodies it knows (ratchet_tree, required_capabilities, external_pub, ...) where used.

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/codec.h"

namespace mls {

enum class ExtensionType : std::uint16_t {
  application_id = 1,
  ratchet_tree = 2,
  required_capabilities = 3,
  external_pub = 4,
  external_senders = 5,
};

struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

using Extensions = std::vector<Extension>;

// The first extension of the given type, or null.
const Extension* find_extension(const Extensions& list, ExtensionType type);
// True when some type occurs twice.
bool has_duplicate_extensions(const Extensions& list);

void write(Writer& w, const Extension& v);
void read(Reader& r, Extension& v);

// Extension body of required_capabilities.
struct RequiredCapabilities {
  std::vector<std::uint16_t> extension_types;
  std::vector<std::uint16_t> proposal_types;
  std::vector<std::uint16_t> credential_types;
  friend bool operator==(const RequiredCapabilities&, const RequiredCapabilities&) = default;
};
void write(Writer& w, const RequiredCapabilities& v);
void read(Reader& r, RequiredCapabilities& v);

}  // namespace mls
