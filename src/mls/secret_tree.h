#pragma once
// The secret tree of one epoch: from the encryption secret down to a handshake and an
// application hash ratchet per leaf, each yielding one AEAD key and nonce per generation.
// Every secret is deleted as soon as what it derives exists, and every key once it has
// been used, so a compromise later in the epoch reveals nothing already sent.

#include <cstdint>
#include <map>
#include <unordered_map>

#include "mls/crypto.h"

namespace mls {

enum class RatchetType : std::uint8_t { handshake, application };

struct SenderRatchetConfiguration {
  // How many generations below the newest one received still open (late messages).
  std::uint32_t out_of_order_tolerance = 5;
  // How far beyond the next expected generation a message may jump.
  std::uint32_t maximum_forward_distance = 1000;
};

struct RatchetKey {
  std::uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

// One hash ratchet. Holds the secret of generation `generation()` and the keys of recently
// skipped generations that may still arrive.
class HashRatchet {
 public:
  HashRatchet() = default;
  explicit HashRatchet(SecretBytes secret) : secret_(std::move(secret)) {}
  HashRatchet clone() const;

  [[nodiscard]] std::uint32_t generation() const { return generation_; }
  // The key of the current generation; the ratchet moves past it.
  Result<RatchetKey> next(const SenderRatchetConfiguration& config);
  // The key of `generation` for a received message; the key is removed and the ratchet
  // moves past it. Refuses generations too old, already used or too far ahead.
  Result<RatchetKey> take(std::uint32_t generation, const SenderRatchetConfiguration& config);

 private:
  struct KeyNonce {
    SecretBytes key;
    SecretBytes nonce;
  };
  Result<KeyNonce> key_of_current() const;
  Result<void> advance();

  SecretBytes secret_;
  std::uint32_t generation_ = 0;
  std::map<std::uint32_t, KeyNonce> skipped_;
};

// A key handed out for a received message together with the ratchet state that follows
// from using it; commit it once the message has been opened, drop it otherwise.
struct ReceivedKey {
  RatchetKey key;
  std::uint32_t leaf = 0;
  RatchetType type = RatchetType::application;
  HashRatchet next_state;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(SecretBytes encryption_secret, std::uint32_t n_leaves,
             SenderRatchetConfiguration config = {});

  [[nodiscard]] std::uint32_t n_leaves() const { return n_leaves_; }
  [[nodiscard]] const SenderRatchetConfiguration& config() const { return config_; }

  // The next key for sending from `leaf`; the ratchet advances.
  Result<RatchetKey> next_key(std::uint32_t leaf, RatchetType type);
  // The key of a received message. The ratchet itself stays as it was until `commit`.
  Result<ReceivedKey> received_key(std::uint32_t leaf, RatchetType type,
                                   std::uint32_t generation);
  void commit(ReceivedKey&& used);
  // received_key and commit in one step.
  Result<RatchetKey> key_for(std::uint32_t leaf, RatchetType type, std::uint32_t generation);

 private:
  struct LeafRatchets {
    HashRatchet handshake;
    HashRatchet application;
    HashRatchet& of(RatchetType t) { return t == RatchetType::handshake ? handshake : application; }
  };
  Result<LeafRatchets*> ratchets(std::uint32_t leaf);

  std::uint32_t n_leaves_ = 0;
  SenderRatchetConfiguration config_;
  std::unordered_map<std::uint32_t, SecretBytes> node_secrets_;
  std::unordered_map<std::uint32_t, LeafRatchets> leaves_;
};

// The key and nonce that protect a PrivateMessage's sender data, keyed on the first Nh
// bytes of its ciphertext (all of it when shorter).
struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};
SenderDataKey make_sender_data_key(BytesView sender_data_secret, BytesView ciphertext);

}  // namespace mls
