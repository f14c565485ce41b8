/*
 * Dispatches each engine command to a handler that updates the voice session and emits its events
 * in order. Join, leave, state and video changes copy the session's flags into gateway messages. A
 * gateway voice event first gets pre_handle_event, then handle_voice_event. If that fails,
 * end_voice_connection ends the connection; if it succeeds and an SFU assignment has arrived, the
 * relay link is opened. Pushed PCM is cut into Opus frames and pushed images are H.264-encoded.
 * Every path that leaves a channel uses disconnect_media as the shared teardown.
 */
#include "engine/command_handling.h"

#include <algorithm>
#include <array>

#include "engine/relay_connection.h"
#include "engine/voice_event_handling.h"
#include "engine/video_send.h"
#include "media/h264_encoder.h"
#include "media/media_clock.h"

namespace zandrel::engine {
namespace {

// Room for one encoded 20 ms frame.
constexpr std::size_t OPUS_PACKET_CAPACITY = 1000;

void announce_voice_state(VoiceSession& session) {
  emit(session, EngineEvent::Send{GatewayMessage::UpdateVoiceState{
                    .self_muted = session.self_muted,
                    .self_deafened = session.self_deafened,
                    .self_stream = session.self_stream,
                    .self_video = session.self_video,
                }});
}

void join(VoiceSession& session, const EngineCommand::Join& command) {
  // Media of any earlier channel is torn down before the session is reset, so a join while
  // connected starts afresh; no Disconnected event is emitted for the channel left behind.
  disconnect_media(session);
  session.muted = command.muted;
  session.deafened = command.deafened;
  reset_voice_session(session);
  session.channel = command.channel;
  // The self flags are set after reset_voice_session, so JoinVoice carries the command's values
  // whatever the reset did to them.
  session.self_muted = command.muted;
  session.self_deafened = command.deafened;
  emit(session, EngineEvent::Send{GatewayMessage::JoinVoice{
                    .channel = command.channel,
                    .self_muted = session.self_muted,
                    .self_deafened = session.self_deafened,
                }});
}

void leave(VoiceSession& session) {
  // Read before reset_voice_session so Disconnected can name it; leaving while in no channel still
  // sends LeaveVoice but reports no Disconnected.
  const auto channel = session.channel;
  reset_voice_session(session);
  session.self_stream = false;
  session.self_video = false;
  disconnect_media(session);
  session.send_screen = false;
  session.send_camera = false;
  emit(session, EngineEvent::Send{GatewayMessage::LeaveVoice{}});
  if (channel) emit(session, EngineEvent::Disconnected{*channel, DisconnectReason::Left{}});
}

void set_state(VoiceSession& session, const EngineCommand::SetState& command) {
  session.muted = command.muted;
  session.deafened = command.deafened;
  // Outside a channel the wanted state is only stored; nothing is announced and the self flags
  // stay unchanged until a join copies these values.
  if (!session.channel) return;
  session.self_muted = command.muted;
  session.self_deafened = command.deafened;
  announce_voice_state(session);
}

void set_video(VoiceSession& session, const EngineCommand::SetVideo& command) {
  session.send_screen = command.screen;
  session.send_camera = command.camera;
  // sync_video_senders runs once send_screen and send_camera hold the new values; the self flags
  // change even outside a channel, but are announced only inside one.
  sync_video_senders(session);
  session.self_stream = command.screen;
  session.self_video = command.camera;
  if (session.channel) announce_voice_state(session);
}

void watch(VoiceSession& session, const EngineCommand::Watch& command) {
  const WatchedStream stream{command.user, command.source};
  // True only when the set really gained or lost the stream, so repeating a watch or unwatching an
  // unknown stream sends nothing.
  const bool changed = command.watching ? session.watched_streams.insert(stream).second
                                        : session.watched_streams.erase(stream) > 0;
  if (!changed || !session.socket) return;
  emit(session, EngineEvent::Send{GatewayMessage::WatchVideo{
                    .user = command.user, .source = command.source, .watching = command.watching}});
}

void push_image(VoiceSession& session, const EngineCommand::PushImage& command) {
  if (!session.video_senders.contains(command.source)) return;
  const std::uint32_t timestamp = media::media_clock_90khz(session.clock_base);
  auto encoded = media::encode_video_frame(session.h264_encoders, command.source, command.width,
                                           command.height, command.rgba, timestamp,
                                           session.video_fps, session.video_bitrate);
  // No picture (the encoder skipped it) or an encoder error: the image is simply dropped.
  if (encoded && *encoded) send_video_frame(session, command.source, **encoded);
}

// What the engine does itself, before the event's own handling, for an event about the
// channel it is in.
void pre_handle_event(VoiceSession& session, const VoiceEvent& event) {
  if (!session.channel || event.channel() != *session.channel) return;
  if (const auto* moved = std::get_if<VoiceEvent::Moved>(&event.value)) {
    // A move drops the old channel's media link before Moved is reported.
    disconnect_media(session);
    emit(session, EngineEvent::Moved{moved->channel, moved->to});
  } else if (const auto* request = std::get_if<VoiceEvent::KeyframeRequest>(&event.value)) {
    media::request_keyframe(session.h264_encoders, request->source);
    emit(session, EngineEvent::KeyframeRequested{request->source});
  }
}

}  // namespace

void end_voice_connection(VoiceSession& session, std::optional<std::uint64_t> channel,
                          const VoiceError& error) {
  disconnect_media(session);
  switch (error.kind()) {
    case VoiceError::Kind::Rejected:
      emit(session, EngineEvent::Disconnected{channel, DisconnectReason::Rejected{error.reason()}});
      return;
    case VoiceError::Kind::Removed:
      emit(session, EngineEvent::Disconnected{channel, DisconnectReason::Removed{}});
      return;
    case VoiceError::Kind::E2ee:
    case VoiceError::Kind::Sfu:
    case VoiceError::Kind::UnexpectedSfuAnswer:
      reset_voice_session(session);
      session.self_stream = false;
      session.self_video = false;
      emit(session, EngineEvent::Send{GatewayMessage::LeaveVoice{}});
      emit(session, EngineEvent::Disconnected{channel, DisconnectReason::Failed{error.display()}});
      return;
  }
}

namespace {

asio::awaitable<void> handle_event(VoiceSession& session, DatagramSender& datagrams,
                                   VoiceEvent event) {
  // Captured before either handler runs, so a failure is reported for the channel the event
  // arrived in even if handling changed the session's channel.
  const auto channel = session.channel;
  pre_handle_event(session, event);
  auto result = handle_voice_event(session, std::move(event));
  if (!result) {
    end_voice_connection(session, channel, result.error());
    co_return;
  }
  for (auto& message : *result) emit(session, EngineEvent::Send{std::move(message)});
  // The relay link is opened only after this event's messages are emitted, and only while an SFU
  // assignment exists without a socket; datagrams is handed over so received packets reach the
  // main loop's queue.
  if (!session.socket && session.sfu_assignment) co_await connect_relay(session, datagrams);
}

}  // namespace

void push_audio_samples(VoiceSession& session, std::span<const float> pcm) {
  auto& buffer = session.pcm_buffer;
  buffer.reserve(buffer.size() + pcm.size());
  // std::clamp keeps NaN as it is, which is what the encoder is given.
  for (float sample : pcm) buffer.push_back(std::clamp(sample, -1.0f, 1.0f));

  // Frames are taken from an offset and the remainder moved to the front once, so a long
  // push costs linear time.
  std::size_t offset = 0;
  std::array<std::uint8_t, OPUS_PACKET_CAPACITY> packet;
  // For example, 500 buffered samples plus a push of 1500 make 2000: two 960-sample frames are
  // encoded, offset ends at 1920 and the last 80 samples move to the front.
  while (buffer.size() - offset >= media::OPUS_FRAME_SAMPLES) {
    const std::span<const float> frame(buffer.data() + offset, media::OPUS_FRAME_SAMPLES);
    offset += media::OPUS_FRAME_SAMPLES;
    auto encoded = session.opus_encoder.encode(frame, packet);
    if (!encoded) continue;  // the frame's samples are dropped
    session.opus_queue.emplace_back(packet.begin(), packet.begin() + *encoded);
  }
  if (offset > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
}

void disconnect_media(VoiceSession& session) {
  // std::exchange leaves receive_task empty, so a later teardown finds nothing to abort.
  if (auto task = std::exchange(session.receive_task, std::nullopt)) task->abort();
  session.socket.reset();
  session.audio_streams.clear();
  session.video_senders.clear();
  session.video_streams.clear();
  // Recreated for the current bitrate, so no packets paced for the old link remain.
  session.video_queue = media::new_video_queue(session.video_bitrate);
  session.h264_encoders.clear();
  session.h264_decoders.clear();
}

asio::awaitable<void> handle_command(VoiceSession& session, DatagramSender& datagrams,
                                     EngineCommand command) {
  // Shutdown matches no branch here; engine_main acts on it before calling this.
  auto& value = command.value;
  if (auto* e = std::get_if<EngineCommand::HandleEvent>(&value)) {
    co_await handle_event(session, datagrams, std::move(e->event));
  } else if (auto* c = std::get_if<EngineCommand::Join>(&value)) {
    join(session, *c);
  } else if (std::holds_alternative<EngineCommand::Leave>(value)) {
    leave(session);
  } else if (auto* s = std::get_if<EngineCommand::SetState>(&value)) {
    set_state(session, *s);
  } else if (auto* v = std::get_if<EngineCommand::SetVideo>(&value)) {
    set_video(session, *v);
  } else if (auto* w = std::get_if<EngineCommand::Watch>(&value)) {
    watch(session, *w);
  } else if (auto* a = std::get_if<EngineCommand::PushAudio>(&value)) {
    push_audio_samples(session, a->pcm);
  } else if (auto* o = std::get_if<EngineCommand::PushOpus>(&value)) {
    // Caller-encoded Opus frames are queued as they are, bypassing the encoder and pcm_buffer.
    session.opus_queue.push_back(std::move(o->frame));
  } else if (std::holds_alternative<EngineCommand::ClearAudio>(value)) {
    session.pcm_buffer.clear();
    session.opus_queue.clear();
  } else if (auto* pv = std::get_if<EngineCommand::PushVideo>(&value)) {
    send_video_frame(session, pv->source, pv->frame);
  } else if (auto* pi = std::get_if<EngineCommand::PushImage>(&value)) {
    push_image(session, *pi);
  }
  co_return;
}

}  // namespace zandrel::engine
