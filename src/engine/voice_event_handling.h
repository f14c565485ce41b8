#pragma once
// Applying the gateway's voice events to the voice session.

#include <expected>
#include <vector>

#include "engine/gateway_message.h"
#include "engine/voice_error.h"
#include "engine/voice_event.h"

namespace zandrel::engine {

struct VoiceSession;

// Applies one event for the session's current channel (events for any other channel, or
// while in none, change nothing) and returns the messages to send to the gateway, in
// order, or the error that ends the voice connection. Sends nothing itself.
[[nodiscard]] std::expected<std::vector<GatewayMessage>, VoiceError> handle_voice_event(
    VoiceSession& session, VoiceEvent event);

}  // namespace zandrel::engine
