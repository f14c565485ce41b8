#include "engine/video_send.h"

namespace zandrel::engine {

void sync_video_senders(VoiceSession&) {}
void send_video_frame(VoiceSession&, media::VideoSource, const media::EncodedVideoFrame&) {}

}  // namespace zandrel::engine
