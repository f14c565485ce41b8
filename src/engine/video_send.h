#pragma once
// Sending local video: one sender per enabled source while the relay link is up, and the
// path of one encoded frame into paced 'G' packets.

#include <chrono>
#include <cstddef>

#include "media/encoded_video_frame.h"
#include "media/video_source.h"

namespace zandrel::engine {

struct VoiceSession;

// Payload bytes per 'G' fragment: 19 header bytes + 1181 = the 1200-byte datagram limit.
inline constexpr std::size_t VIDEO_FRAGMENT_PAYLOAD = 1181;
inline constexpr std::size_t VIDEO_FRAGMENT_HEADER = 19;
inline constexpr std::size_t VIDEO_METADATA_SIZE = 15;

// Brings the senders in line with send_screen and send_camera while a socket and a relay
// assignment exist: a newly enabled source gets a sender, forces a keyframe and reports
// KeyframeRequested; a disabled source loses its sender.
void sync_video_senders(VoiceSession& session,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The session has just founded or joined a group: every sender whose run has no keyframe
// queued is asked for one at once, since none could go out before.
void video_senders_entered_group(
    VoiceSession& session,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Encrypts one frame of a sending source, cuts it into fragments and queues them for the
// pacer. Every failure drops the frame, which still spends its id. A sender's run starts
// with a keyframe: delta frames given before one of its keyframes was queued are dropped
// and, while there is a group, ask the source for a keyframe once KEYFRAME_REQUEST_INTERVAL
// has passed since the engine last asked it. A queue overflow flushes the queue, and every
// sending source's run starts over from a keyframe it is asked for at once.
void send_video_frame(VoiceSession& session, media::VideoSource source,
                      const media::EncodedVideoFrame& frame,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace zandrel::engine
