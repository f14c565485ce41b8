#pragma once
// The frame keys of one MLS epoch: the exported base key, who the members are, and the
// per-key-id sending and receiving state, made on first use.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/secret_bytes.h"
#include "e2ee/e2ee_error.h"
#include "e2ee/receiver_key.h"
#include "e2ee/replay_window.h"
#include "e2ee/sender_state.h"

namespace zandrel::e2ee {

inline constexpr std::size_t MAX_GROUP_MEMBERS = 4096;
inline constexpr std::uint64_t REPLAY_WINDOW = 100;
inline constexpr std::size_t BASE_KEY_LENGTH = 16;

// Leaf index to the identity bytes of that member's credential (decimal user id).
using MemberMap = std::map<std::uint32_t, std::vector<std::uint8_t>>;

struct FrameKeys {
  SecretBytes base_key;  // 16 bytes
  MemberMap members;
  std::unordered_map<std::uint64_t, SenderState> senders;      // by context id
  std::unordered_map<std::uint64_t, ReceiverKey> receivers;    // by key id
  std::unordered_map<std::uint64_t, ReplayWindow> replay;      // by key id
  std::uint64_t replay_window = REPLAY_WINDOW;
  std::uint64_t epoch = 0;
  std::uint32_t own_index = 0;
};

// Frame keys for an epoch from its exported base key and its members. Fails with
// GroupTooLarge for more than 4096 members; the base key is wiped on that path too.
[[nodiscard]] std::expected<FrameKeys, E2eeError> assemble_frame_keys(SecretBytes base_key,
                                                                      MemberMap members,
                                                                      std::uint64_t epoch,
                                                                      std::uint32_t own_index);

}  // namespace zandrel::e2ee
