/*
 * Adapts SecretTree to MessageKeySource by mapping the handshake flag to a RatchetType and
 * forwarding. Received keys go through key_for, so the ratchet moves on as soon as such a key is
 * handed out.
 */
#pragma once
// The epoch's secret tree as the key source of message protection.

#include "mls/message_protection.h"
#include "mls/secret_tree.h"

namespace mls {

class SecretTreeKeySource final : public MessageKeySource {
 public:
  explicit SecretTreeKeySource(SecretTree& tree) : tree_(tree) {}

  [[nodiscard]] Result<RatchetKey> next_key(std::uint32_t leaf, bool handshake) override {
    return tree_.next_key(leaf, type(handshake));
  }
  [[nodiscard]] Result<RatchetKey> key_for(std::uint32_t leaf, bool handshake,
                                           std::uint32_t generation) override {
    return tree_.key_for(leaf, type(handshake), generation);
  }

 private:
  static RatchetType type(bool handshake) {
    return handshake ? RatchetType::handshake : RatchetType::application;
  }
  // Held by reference, so the tree must outlive this source.
  SecretTree& tree_;
};

}  // namespace mls
