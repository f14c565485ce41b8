/*
 * Builds a fresh session with no channel, group or relay link, and clears the per-channel part of
 * a session when a channel is left.
 */
#include "engine/voice_session.h"

namespace zandrel::engine {

VoiceSession new_voice_session(std::uint64_t user, const VoiceSettings& settings,
                               media::OpusEncoder opus_encoder, EventSink event_sink) {
  // Every flag starts false, the settings values are copied in, and the video queue is built from
  // the video bitrate.
  return VoiceSession{
      .channel = std::nullopt,
      .mls = std::nullopt,
      .group_generation = 0,
      .pending_identity = std::nullopt,
      .sfu_assignment = std::nullopt,
      .user = user,
      .self_muted = false,
      .self_deafened = false,
      .self_stream = false,
      .self_video = false,
      .opus_encoder = std::move(opus_encoder),
      .opus_queue = {},
      .clock_base = std::chrono::steady_clock::now(),
      .video_bitrate = settings.video_bitrate,
      .video_fps = settings.video_fps,
      .audio_mode = settings.audio_mode,
      .video_mode = settings.video_mode,
      .event_sink = std::move(event_sink),
      .audio_streams = {},
      .video_senders = {},
      .video_streams = {},
      .h264_encoders = {},
      .h264_decoders = {},
      .pcm_buffer = {},
      .video_queue = media::new_video_queue(settings.video_bitrate),
      .socket = nullptr,
      .receive_task = std::nullopt,
      .watched_streams = {},
      .audio_timestamp = 0,
      .audio_sequence = 0,
      .muted = false,
      .deafened = false,
      .send_screen = false,
      .send_camera = false,
  };
}

void reset_voice_session(VoiceSession& session) {
  // With no channel, handle_voice_event ignores every voice event until a channel is set again.
  session.channel.reset();
  session.sfu_assignment.reset();
  // Both types wipe their key material when released.
  session.pending_identity.reset();
  session.mls.reset();
}

}  // namespace zandrel::engine
