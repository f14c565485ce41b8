#pragma once
// Receiving remote video ('G' fragments into "video" or "image" events), keyframe requests
// from remote receivers ('H'), and the 5 ms video tick: pacing out queued packets,
// forgetting silent streams and asking broken streams' senders for keyframes.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "media/media_packet.h"

namespace zandrel::engine {

struct VoiceSession;

// Streams silent this long are forgotten.
inline constexpr std::chrono::seconds VIDEO_STREAM_TIMEOUT{10};

void receive_video_fragment(VoiceSession& session, const media::VideoFragment& packet);
void receive_video_fragment(VoiceSession& session, const media::VideoFragment& packet,
                            std::chrono::steady_clock::time_point now);

void receive_keyframe_request(VoiceSession& session, const media::RequestKeyframe& packet);

// The tick's work without the sending: the paced video packets in queue order, then the
// keyframe requests. Nothing at all without a socket.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> prepare_video_tick(
    VoiceSession& session, std::chrono::steady_clock::time_point now);

// The body of the 5 ms ticker: prepare_video_tick, then each datagram sent on the socket
// and awaited, results ignored.
asio::awaitable<void> video_tick(VoiceSession& session);

}  // namespace zandrel::engine
