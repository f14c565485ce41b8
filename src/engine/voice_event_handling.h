#pragma once
// Placeholder until voice event handling is built; its owner replaces the whole file.

#include <expected>
#include <vector>

#include "engine/gateway_message.h"
#include "engine/voice_error.h"
#include "engine/voice_event.h"

namespace zandrel::engine {

struct VoiceSession;

[[nodiscard]] std::expected<std::vector<GatewayMessage>, VoiceError> handle_voice_event(
    VoiceSession& session, VoiceEvent event);

}  // namespace zandrel::engine
