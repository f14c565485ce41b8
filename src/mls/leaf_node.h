#pragma once
// LeafNode: a member's public keys, credential, capabilities and how the leaf came to be.

#include <cstdint>
#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/extension.h"

namespace mls {

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
  Lifetime lifetime;   // key_package only
  Bytes parent_hash;   // commit only
  Extensions extensions;
  Bytes signature;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

void write(Writer& w, const Capabilities& v);
void read(Reader& r, Capabilities& v);
void write(Writer& w, const Lifetime& v);
void read(Reader& r, Lifetime& v);
void write(Writer& w, const LeafNode& v);
void read(Reader& r, LeafNode& v);

// The content a leaf's signature covers; group_id and leaf_index count only for leaves
// made by an update or a commit. A leaf too large to encode gives empty bytes.
Bytes leaf_node_tbs(const LeafNode& v, BytesView group_id, std::uint32_t leaf_index);

}  // namespace mls
