#include "engine/audio_path.h"

namespace zandrel::engine {

asio::awaitable<void> audio_tick(VoiceSession&) { co_return; }
void receive_audio_frame(VoiceSession&, const media::AudioFrame&) {}

}  // namespace zandrel::engine
