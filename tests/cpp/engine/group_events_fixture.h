#pragma once
// Driving real MLS groups through the gateway's voice events, for peers that already have
// their relay link.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "engine/voice_event_handling.h"
#include "video_path_fixture.h"

namespace zandrel::engine::video_fixture {

inline constexpr std::uint64_t CHANNEL = 7;

// The gateway messages of `peer` for `event`, which must succeed.
inline std::vector<GatewayMessage> handle(Peer& peer, VoiceEvent event) {
  auto messages = handle_voice_event(peer.session, std::move(event));
  EXPECT_TRUE(messages) << messages.error().display();
  return messages ? std::move(*messages) : std::vector<GatewayMessage>{};
}

// A Ready for the relay link the peer already has.
inline VoiceEvent::Ready ready(const Peer& peer, bool create_group) {
  return {CHANNEL, "relay:1", Bytes(16, 0xAB), 1000 + peer.leaf, create_group};
}

inline const GatewayMessage::VoiceCommit& commit_of(const std::vector<GatewayMessage>& messages) {
  return std::get<GatewayMessage::VoiceCommit>(messages.at(0).value);
}

}  // namespace zandrel::engine::video_fixture
