#pragma once
// Applying the gateway's voice events to the voice session.

#include <asio/awaitable.hpp>
#include <expected>
#include <vector>

#include "engine/gateway_message.h"
#include "engine/voice_error.h"
#include "engine/voice_event.h"

namespace zandrel::engine {

struct VoiceSession;
class DatagramSender;

// Applies one event for the session's current channel (events for any other channel, or
// while in none, change nothing) and returns the messages to send to the gateway, in
// order, or the error that ends the voice connection. Sends nothing itself.
[[nodiscard]] std::expected<std::vector<GatewayMessage>, VoiceError> handle_voice_event(
    VoiceSession& session, VoiceEvent event);

// The HandleEvent command: the media steps of Moved and KeyframeRequest, the event itself,
// its messages as "send" events or the end of the connection on an error, and then the
// relay link when the session has an assignment but no socket yet.
asio::awaitable<void> handle_event_command(VoiceSession& session, DatagramSender& datagrams,
                                           VoiceEvent event);

}  // namespace zandrel::engine
