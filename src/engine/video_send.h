#pragma once
// Placeholder until video sending is built; its owner replaces the whole file.

#include "media/encoded_video_frame.h"
#include "media/video_source.h"

namespace zandrel::engine {

struct VoiceSession;

void sync_video_senders(VoiceSession& session);
void send_video_frame(VoiceSession& session, media::VideoSource source,
                      const media::EncodedVideoFrame& frame);

}  // namespace zandrel::engine
