#include "engine/video_send.h"

#include <array>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "e2ee/frame_encryption.h"
#include "engine/video_streams.h"
#include "engine/voice_session.h"
#include "media/media_error.h"
#include "media/video_payload.h"

namespace zandrel::engine {

namespace {

// Every ask the engine makes on its own starts the source's interval, so a delta frame
// dropped right after it does not ask again.
void keyframe_wanted(VoiceSession& session, media::VideoSource source,
                     media::VideoSendState& state, std::chrono::steady_clock::time_point now) {
  state.last_keyframe_ask = now;
  media::request_keyframe(session.h264_encoders, source);
  emit(session, EngineEvent::KeyframeRequested{source});
}

}  // namespace

void sync_video_senders(VoiceSession& session, std::chrono::steady_clock::time_point now) {
  if (!session.socket || !session.sfu_assignment) return;
  const std::uint32_t participant = session.sfu_assignment->participant;
  for (const auto& [source, wanted] : {std::pair{media::VideoSource::Screen, session.send_screen},
                                      std::pair{media::VideoSource::Camera, session.send_camera}}) {
    if (!wanted) {
      session.video_senders.erase(source);
      continue;
    }
    const auto [entry, inserted] = session.video_senders.try_emplace(source);
    if (!inserted) continue;
    entry->second.participant = participant;
    entry->second.stream_index = static_cast<std::uint8_t>(source);
    keyframe_wanted(session, source, entry->second, now);
  }
}

void video_senders_entered_group(VoiceSession& session,
                                 std::chrono::steady_clock::time_point now) {
  for (auto& [source, state] : session.video_senders) {
    if (!state.keyframe_queued) keyframe_wanted(session, source, state, now);
  }
}

void send_video_frame(VoiceSession& session, media::VideoSource source,
                      const media::EncodedVideoFrame& frame,
                      std::chrono::steady_clock::time_point now) {
  const auto sender = session.video_senders.find(source);
  if (sender == session.video_senders.end()) return;
  media::VideoSendState& state = sender->second;
  // The source made this frame and predicts its next one from it, so the frame spends its
  // id whether or not it goes out: receivers see the gap and ask for a keyframe instead of
  // decoding the next frame on a picture they never had.
  const std::uint32_t frame_id = state.frame_id++;
  // Without a group no keyframe could go out, so asking would buy nothing; entering one asks.
  if (!session.mls) return;
  if (!frame.keyframe && !state.keyframe_queued) {
    // Frame ids carry no run: a receiver could take this run's delta frame for the next
    // frame of the run before. The run goes out from a keyframe of its own.
    if (now - state.last_keyframe_ask >= KEYFRAME_REQUEST_INTERVAL) {
      keyframe_wanted(session, source, state, now);
    }
    return;
  }

  auto payload = media::build_video_payload(frame.width, frame.height, frame.codec, frame.data);
  if (!payload) return;  // codec name too long

  std::array<std::uint8_t, VIDEO_METADATA_SIZE> prefix;
  prefix[0] = 0x47;
  store_be32(prefix.data() + 1, state.participant);
  prefix[5] = static_cast<std::uint8_t>(state.stream_index + 1);
  store_be32(prefix.data() + 6, frame_id);
  store_be32(prefix.data() + 10, frame.timestamp);
  prefix[14] = frame.keyframe ? 1 : 0;

  auto protected_frame =
      e2ee::encrypt_frame(*session.mls, state.stream_index + 1u, *payload, prefix);
  if (!protected_frame) return;

  const std::size_t length = protected_frame->size();
  const std::size_t count = (length + VIDEO_FRAGMENT_PAYLOAD - 1) / VIDEO_FRAGMENT_PAYLOAD;
  if (count > 65535) return;  // VideoTooLarge

  const std::size_t frame_bytes = length + VIDEO_FRAGMENT_HEADER * count;
  if (!media::admit_video_frame(session.video_queue, count, frame_bytes)) {
    // Flushed: receivers lost frames of every run, so each starts over from a keyframe.
    for (auto& [flushed_source, flushed] : session.video_senders) {
      flushed.keyframe_queued = false;
      keyframe_wanted(session, flushed_source, flushed, now);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * VIDEO_FRAGMENT_PAYLOAD;
    const std::size_t part = std::min(VIDEO_FRAGMENT_PAYLOAD, length - offset);
    std::vector<std::uint8_t> packet(VIDEO_FRAGMENT_HEADER + part);
    std::memcpy(packet.data(), prefix.data(), prefix.size());
    store_be16(packet.data() + 15, static_cast<std::uint16_t>(i));
    store_be16(packet.data() + 17, static_cast<std::uint16_t>(count));
    std::memcpy(packet.data() + VIDEO_FRAGMENT_HEADER, protected_frame->data() + offset, part);
    session.video_queue.packets.push_back(std::move(packet));
  }
  if (frame.keyframe) state.keyframe_queued = true;
}

}  // namespace zandrel::engine
