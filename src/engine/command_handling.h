#pragma once
// Applies one command from Python to the voice session, emitting its events in order.

#include <asio/awaitable.hpp>

#include "engine/datagram_channel.h"
#include "engine/engine_command.h"
#include "engine/voice_error.h"
#include "engine/voice_session.h"

namespace zandrel::engine {

// Never fails: every error ends in events (or, for media, in a silently dropped frame).
asio::awaitable<void> handle_command(VoiceSession& session, DatagramSender& datagrams,
                                     EngineCommand command);

// Tears down everything that belongs to the relay link: the socket and its receive task,
// the receive state of every remote sender, the video senders, the H.264 encoders and
// decoders and the video queue. Emits nothing.
void disconnect_media(VoiceSession& session);

// Ends the connection to `channel` after a voice event failed: tears down the media and
// reports the disconnect; for failures other than a rejection or removal it also forgets
// the channel and tells the gateway that we left.
void end_voice_connection(VoiceSession& session, std::optional<std::uint64_t> channel,
                          const VoiceError& error);

// Appends pushed samples (clamped to -1..1) and encodes every complete 960-sample frame
// into the outgoing Opus queue.
void push_audio_samples(VoiceSession& session, std::span<const float> pcm);

}  // namespace zandrel::engine
