#pragma once
// Placeholder until the video receive path is built; its owner replaces the whole file.

#include <asio/awaitable.hpp>

#include "media/media_packet.h"

namespace zandrel::engine {

struct VoiceSession;

asio::awaitable<void> video_tick(VoiceSession& session);
void receive_video_fragment(VoiceSession& session, const media::VideoFragment& packet);
void receive_keyframe_request(VoiceSession& session, const media::RequestKeyframe& packet);

}  // namespace zandrel::engine
