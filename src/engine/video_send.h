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
void sync_video_senders(VoiceSession& session);

// Encrypts one frame of a sending source, cuts it into fragments and queues them for the
// pacer. Every failure drops the frame, which still spends its id; a queue overflow flushes
// the queue and asks every sending source for a keyframe. A sender's run starts with a
// keyframe: delta frames given before one of its keyframes was queued are dropped and ask
// the source for a keyframe, at most every KEYFRAME_REQUEST_INTERVAL.
void send_video_frame(VoiceSession& session, media::VideoSource source,
                      const media::EncodedVideoFrame& frame);
void send_video_frame(VoiceSession& session, media::VideoSource source,
                      const media::EncodedVideoFrame& frame,
                      std::chrono::steady_clock::time_point now);

}  // namespace zandrel::engine
