// Placeholder until voice event handling is built; its owner replaces the whole file.
#include "engine/voice_event_handling.h"

namespace zandrel::engine {

std::expected<std::vector<GatewayMessage>, VoiceError> handle_voice_event(VoiceSession&,
                                                                          VoiceEvent) {
  return std::vector<GatewayMessage>{};
}

}  // namespace zandrel::engine
