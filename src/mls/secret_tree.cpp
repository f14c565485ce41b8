/*
 * Derives per-sender message keys for one epoch. SecretTree keeps the encryption secret at the
 * root. The first time a leaf is asked for, it walks that secret down to the leaf, replacing each
 * node's secret with its children's, and turns the leaf's secret into two HashRatchets. Each
 * HashRatchet derives a key and nonce from its current secret, then replaces that secret with the
 * next generation's. Sending uses next_key. Receiving uses received_key, which works on a copy,
 * then commit, which installs the copy; key_for does both.
 */
#include "mls/secret_tree.h"

#include <algorithm>
#include <limits>
#include <string>

#include "mls/crypto_labeled.h"
#include "mls/tree_math.h"

namespace mls {
namespace {

Error too_old() { return Error(ErrorKind::Validation, "Generation is too old to be processed."); }
Error too_far() {
  return Error(ErrorKind::Validation, "Generation is too far in the future to be processed.");
}
Error secret_deleted() {
  return Error(ErrorKind::Validation,
               "The requested secret was deleted to preserve forward secrecy.");
}

BytesView text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Derivations to fixed small lengths: ExpandWithLabel cannot fail on them.
SecretBytes expand(BytesView secret, std::string_view label, BytesView context,
                   std::size_t length) {
  return *expand_with_label(secret, label, context, length);
}

}  // namespace

// Deep copy: the secret and every stored skipped key are cloned, so consuming the copy's keys
// leaves this ratchet's keys in place.
HashRatchet HashRatchet::clone() const {
  HashRatchet copy(secret_.clone());
  copy.generation_ = generation_;
  for (const auto& [g, kn] : skipped_) {
    copy.skipped_.emplace(g, KeyNonce{kn.key.clone(), kn.nonce.clone()});
  }
  return copy;
}

Result<HashRatchet::KeyNonce> HashRatchet::key_of_current() const {
  // A ratchet built with no secret has nothing to derive from, so it reports the secret as
  // deleted; any failed derivation is reported the same way.
  if (secret_.empty()) return std::unexpected(secret_deleted());
  auto key = derive_tree_secret(secret_.span(), "key", generation_, kAeadKeyLength);
  auto nonce = derive_tree_secret(secret_.span(), "nonce", generation_, kAeadNonceLength);
  if (!key || !nonce) return std::unexpected(secret_deleted());
  return KeyNonce{std::move(*key), std::move(*nonce)};
}

Result<void> HashRatchet::advance() {
  // Refuses to step past the largest generation, so generation_ never wraps around. Both next and
  // take advance after deriving, so the key of that last generation is never returned.
  if (generation_ == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_far());
  auto next = derive_tree_secret(secret_.span(), "secret", generation_, kHashLength);
  if (!next) return std::unexpected(next.error());
  // The previous secret is dropped here, so earlier generations' keys can no longer be derived
  // from this ratchet.
  secret_ = std::move(*next);
  ++generation_;
  return {};
}

Result<RatchetKey> HashRatchet::next(const SenderRatchetConfiguration&) {
  auto current = key_of_current();
  if (!current) return std::unexpected(current.error());
  const std::uint32_t generation = generation_;
  if (auto moved = advance(); !moved) return std::unexpected(moved.error());
  return RatchetKey{generation, std::move(current->key), std::move(current->nonce)};
}

Result<RatchetKey> HashRatchet::take(std::uint32_t generation,
                                     const SenderRatchetConfiguration& config) {
  if (generation < generation_) {
    auto it = skipped_.find(generation);
    if (it != skipped_.end()) {
      RatchetKey out{generation, std::move(it->second.key), std::move(it->second.nonce)};
      skipped_.erase(it);
      return out;
    }
    // generation_ - 1 is the newest generation handed out.
    if (std::uint64_t{generation} + config.out_of_order_tolerance + 1 < generation_) {
      return std::unexpected(too_old());
    }
    return std::unexpected(secret_deleted());
  }
  // Here generation >= generation_, so the difference cannot wrap. With generation_ 0 and distance
  // 1000, generation 1000 is accepted and 1001 is refused.
  if (generation - generation_ > config.maximum_forward_distance) {
    return std::unexpected(too_far());
  }
  // Skipped generations are kept only where they would still be inside the window once
  // `generation` is the newest; older ones are stepped over without deriving their keys.
  const std::uint64_t keep_from =
      generation > config.out_of_order_tolerance ? generation - config.out_of_order_tolerance : 0;
  // Example: generation_ 10, generation 20 and tolerance 5 give keep_from 15. Generations 10 to 14
  // are passed over; 15 to 19 get stored keys.
  while (generation_ < generation) {
    if (generation_ >= keep_from) {
      auto kn = key_of_current();
      if (!kn) return std::unexpected(kn.error());
      skipped_.emplace(generation_, std::move(*kn));
    }
    if (auto moved = advance(); !moved) return std::unexpected(moved.error());
  }
  auto current = key_of_current();
  if (!current) return std::unexpected(current.error());
  if (auto moved = advance(); !moved) return std::unexpected(moved.error());
  // Drops entries stored by earlier calls that now lie below keep_from, such as anything under 15
  // in the example.
  std::erase_if(skipped_, [&](const auto& entry) { return entry.first < keep_from; });
  return RatchetKey{generation, std::move(current->key), std::move(current->nonce)};
}

SecretTree::SecretTree(SecretBytes encryption_secret, std::uint32_t n_leaves,
                       SenderRatchetConfiguration config)
    : n_leaves_(n_leaves), config_(config) {
  // With no leaves nothing is stored, and every later lookup fails the leaf bound check.
  if (n_leaves > 0) node_secrets_.emplace(tree_math::root(n_leaves), std::move(encryption_secret));
}

Result<SecretTree::LeafRatchets*> SecretTree::ratchets(std::uint32_t leaf) {
  if (leaf >= n_leaves_) {
    return fail(ErrorKind::Validation, "The leaf index is outside the secret tree.");
  }
  if (auto it = leaves_.find(leaf); it != leaves_.end()) return &it->second;

  // Walk down from the lowest ancestor that still holds its secret; each step replaces a
  // node's secret by its two children's.
  const std::uint32_t target = tree_math::leaf_to_node(leaf);
  std::vector<std::uint32_t> path = tree_math::direct_path(target, n_leaves_);
  std::reverse(path.begin(), path.end());
  path.push_back(target);
  std::size_t start = path.size();
  // Searches from the target upward, so the walk starts at the nearest node that still holds a
  // secret.
  for (std::size_t i = path.size(); i-- > 0;) {
    if (node_secrets_.contains(path[i])) {
      start = i;
      break;
    }
  }
  if (start == path.size()) return std::unexpected(secret_deleted());
  // Example: 4 leaves, leaf 2 (node 4), only the root holding a secret. The path is 3, 5, 4. Node
  // 3 is replaced by 1 and 5, then 5 by 4 and 6. Each next path node is a child just written, so
  // it exists on the next step.
  for (std::size_t i = start; i + 1 < path.size(); ++i) {
    const std::uint32_t node = path[i];
    auto it = node_secrets_.find(node);
    const SecretBytes secret = std::move(it->second);
    node_secrets_.erase(it);
    node_secrets_[*tree_math::left(node)] = expand(secret.span(), "tree", text("left"), kHashLength);
    node_secrets_[*tree_math::right(node)] =
        expand(secret.span(), "tree", text("right"), kHashLength);
  }
  auto it = node_secrets_.find(target);
  const SecretBytes leaf_secret = std::move(it->second);
  node_secrets_.erase(it);
  auto [entry, inserted] = leaves_.emplace(
      leaf, LeafRatchets{HashRatchet(expand(leaf_secret.span(), "handshake", {}, kHashLength)),
                         HashRatchet(expand(leaf_secret.span(), "application", {}, kHashLength))});
  return &entry->second;
}

Result<RatchetKey> SecretTree::next_key(std::uint32_t leaf, RatchetType type) {
  auto r = ratchets(leaf);
  if (!r) return std::unexpected(r.error());
  return (*r)->of(type).next(config_);
}

Result<ReceivedKey> SecretTree::received_key(std::uint32_t leaf, RatchetType type,
                                             std::uint32_t generation) {
  auto r = ratchets(leaf);
  if (!r) return std::unexpected(r.error());
  // Works on a copy, so a refused generation, or a message that then fails to open, leaves the
  // stored ratchet as it was.
  HashRatchet next_state = (*r)->of(type).clone();
  auto key = next_state.take(generation, config_);
  if (!key) return std::unexpected(key.error());
  return ReceivedKey{std::move(*key), leaf, type, std::move(next_state)};
}

void SecretTree::commit(ReceivedKey&& used) {
  auto it = leaves_.find(used.leaf);
  // The stored ratchet is replaced whole by the state captured when the key was taken, so anything
  // done to it in between is overwritten. An unknown leaf is ignored.
  if (it != leaves_.end()) it->second.of(used.type) = std::move(used.next_state);
}

Result<RatchetKey> SecretTree::key_for(std::uint32_t leaf, RatchetType type,
                                       std::uint32_t generation) {
  auto received = received_key(leaf, type, generation);
  if (!received) return std::unexpected(received.error());
  RatchetKey key = std::move(received->key);
  commit(std::move(*received));
  return key;
}

SenderDataKey make_sender_data_key(BytesView sender_data_secret, BytesView ciphertext) {
  // Samples at most kHashLength bytes; a shorter ciphertext, even an empty one, is used whole.
  const BytesView sample = ciphertext.first(std::min(ciphertext.size(), kHashLength));
  return SenderDataKey{expand(sender_data_secret, "key", sample, kAeadKeyLength),
                       expand(sender_data_secret, "nonce", sample, kAeadNonceLength)};
}

}  // namespace mls
