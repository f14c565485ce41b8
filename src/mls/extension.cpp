/*
 * Encodes and decodes extensions and the required_capabilities body, each read mirroring its write
 * field by field, and looks up extensions by type.
 */
#include "mls/extension.h"

#include <algorithm>

namespace mls {

// Linear scan, so a later entry of the same type is never returned.
const Extension* find_extension(const Extensions& list, ExtensionType type) {
  for (const auto& e : list) {
    if (e.extension_type == static_cast<std::uint16_t>(type)) return &e;
  }
  return nullptr;
}

// Compares every pair of entries; an empty or single-entry list has no duplicates.
bool has_duplicate_extensions(const Extensions& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[i].extension_type == list[j].extension_type) return true;
    }
  }
  return false;
}

void write(Writer& w, const Extension& v) {
  w.u16(v.extension_type);
  w.opaque(v.extension_data);
}

void read(Reader& r, Extension& v) {
  v.extension_type = r.u16();
  v.extension_data = r.opaque();
}

void write(Writer& w, const RequiredCapabilities& v) {
  write(w, v.extension_types);
  write(w, v.proposal_types);
  write(w, v.credential_types);
}

void read(Reader& r, RequiredCapabilities& v) {
  read(r, v.extension_types);
  read(r, v.proposal_types);
  read(r, v.credential_types);
}

}  // namespace mls
