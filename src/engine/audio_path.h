#pragma once
// Placeholder until the audio path is built; its owner replaces the whole file.

#include <asio/awaitable.hpp>

#include "media/media_packet.h"

namespace zandrel::engine {

struct VoiceSession;

asio::awaitable<void> audio_tick(VoiceSession& session);
void receive_audio_frame(VoiceSession& session, const media::AudioFrame& packet);

}  // namespace zandrel::engine
