#include "engine/video_receive.h"

namespace zandrel::engine {

asio::awaitable<void> video_tick(VoiceSession&) { co_return; }
void receive_video_fragment(VoiceSession&, const media::VideoFragment&) {}
void receive_keyframe_request(VoiceSession&, const media::RequestKeyframe&) {}

}  // namespace zandrel::engine
