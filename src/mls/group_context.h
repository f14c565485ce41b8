#pragma once
// GroupContext: the summary of a group's epoch that every member agrees on.

#include <cstdint>

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/key_package.h"

namespace mls {

struct GroupContext {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

void write(Writer& w, const GroupContext& v);
void read(Reader& r, GroupContext& v);

}  // namespace mls
