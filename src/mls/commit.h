/*
 * Declares the Commit message and its codec functions. A Commit holds a list of proposals or
 * references and an optional UpdatePath, whose nodes each pair an encryption key with HPKE
 * ciphertexts.
 */
#pragma once
// Commit and the UpdatePath that refreshes the committer's direct path.

#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/hpke_ciphertext.h"
#include "mls/leaf_node.h"
#include "mls/proposal.h"

namespace mls {

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HPKECiphertext> encrypted_path_secret;
  friend bool operator==(const UpdatePathNode&, const UpdatePathNode&) = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  friend bool operator==(const UpdatePath&, const UpdatePath&) = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // Encoded as a presence byte followed by the path; a presence byte other than 0 or 1 fails
  // decoding.
  std::optional<UpdatePath> path;
  friend bool operator==(const Commit&, const Commit&) = default;
};

void write(Writer& w, const UpdatePathNode& v);
void read(Reader& r, UpdatePathNode& v);
void write(Writer& w, const UpdatePath& v);
void read(Reader& r, UpdatePath& v);
void write(Writer& w, const Commit& v);
void read(Reader& r, Commit& v);

}  // namespace mls
