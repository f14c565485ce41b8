#include "engine/video_receive.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <utility>
#include <variant>

#include "common/byte_order.h"
#include "e2ee/frame_decryption.h"
#include "e2ee/frame_position.h"
#include "engine/audio_stream.h"
#include "engine/h264_decoder.h"
#include "engine/voice_session.h"
#include "media/frame_assembly.h"
#include "media/video_payload.h"

namespace zandrel::engine {

namespace {

// The first 15 bytes of the frame's 'G' packets: everything before the fragment fields.
std::array<std::uint8_t, 15> frame_metadata(const media::FrameAssembly& frame) {
  std::array<std::uint8_t, 15> metadata;
  metadata[0] = 0x47;
  store_be32(metadata.data() + 1, frame.sender);
  metadata[5] = frame.stream;
  store_be32(metadata.data() + 6, frame.frame_id);
  store_be32(metadata.data() + 10, frame.timestamp);
  metadata[14] = frame.flags;
  return metadata;
}

bool starts_with_avc1(const std::string& codec) {
  return codec.size() >= 4 && codec.compare(0, 4, "avc1") == 0;
}

void deliver_image(VoiceSession& session, std::uint32_t sender, media::VideoSource source,
                   std::uint64_t user, const media::EncodedVideoFrame& frame) {
  const std::pair key{sender, source};
  auto it = session.h264_decoders.find(key);
  if (it == session.h264_decoders.end()) {
    auto created = new_h264_decoder();
    if (!created) return;  // the next frame tries again
    it = session.h264_decoders.emplace(key, std::move(*created)).first;
  }
  auto image = decode_h264(it->second, frame.data);
  if (!image || !*image) return;
  emit(session, EngineEvent::Image{user, source, (*image)->width, (*image)->height,
                                   frame.timestamp, std::move((*image)->rgba)});
}

}  // namespace

void receive_video_fragment(VoiceSession& session, const media::VideoFragment& packet) {
  receive_video_fragment(session, packet, std::chrono::steady_clock::now());
}

void receive_video_fragment(VoiceSession& session, const media::VideoFragment& packet,
                            std::chrono::steady_clock::time_point now) {
  if (session.video_mode == VideoMode::Off || !session.mls) return;
  const auto source = media::video_source_from_stream(packet.stream);
  if (!source || packet.fragment_count == 0 || packet.fragment_index >= packet.fragment_count) {
    return;  // VideoFormat
  }

  VideoStreams& streams = session.video_streams;
  VideoStream& stream = streams.find_or_create({packet.sender, packet.stream});
  stream.last_seen = now;

  auto frame = streams.add_fragment(stream, packet);
  if (!frame) return;

  // Only the header the frame was opened under is authenticated: the one that came with
  // the first of its fragments to arrive, whatever its index, kept by the assembly. A
  // fragment that arrives later may claim anything.
  const bool keyframe = (frame->flags & 1) != 0;
  const std::uint32_t timestamp = frame->timestamp;
  // A sender that sets a source up again counts its frames from 0, so an id behind the
  // stream is either old (late, duplicated, replayed) or part of a new run. Only where the
  // frame stands in the sender's sequence, known once it opens, tells which.
  const bool behind =
      stream.last_completed && !media::frame_id_newer(packet.frame_id, *stream.last_completed);
  const bool next_in_line =
      !stream.broken && (!stream.last_completed || packet.frame_id == *stream.last_completed + 1);
  const auto lost_frames = [&] {
    if (!behind) media::drop_older_frames(stream.frames, packet.frame_id);
    stream.broken = true;
  };
  // A healthy stream opens a frame out of line to learn whether frames were lost (it is
  // newer) or not (it is old); a broken stream asks for a keyframe already.
  const bool out_of_line = !keyframe && !next_in_line;
  if (out_of_line && stream.broken) {
    lost_frames();
    return;
  }

  const auto metadata = frame_metadata(*frame);
  const std::uint64_t first_arrival = frame->first_arrival;
  const std::vector<std::uint8_t> protected_frame = media::join_fragments(std::move(*frame));
  auto opened = e2ee::decrypt_frame(*session.mls, protected_frame, metadata);
  if (!opened || opened->context_id != packet.stream) {
    // Only a frame the stream could have used is missed; anything else that does not open
    // is a replay or a forgery and says nothing.
    if (!behind && !out_of_line) lost_frames();
    return;
  }
  const e2ee::FramePosition position = e2ee::frame_position(*opened, session.group_generation);
  if (stream.last_position) {
    if (position <= *stream.last_position) return;  // old: late, duplicated or replayed
    // Newer, but nothing to decode on top of the last frame: frames were lost, the sender
    // started over and its keyframe was missed, or the frame is of a later group.
    if (out_of_line || (!keyframe && !e2ee::follows(position, *stream.last_position))) {
      lost_frames();
      return;
    }
  }
  media::drop_older_frames(stream.frames, packet.frame_id);
  // The sender started over: what is left unfinished of its previous run stopped arriving
  // before this frame began.
  if (behind) media::drop_frames_stalled_before(stream.frames, first_arrival);
  streams.accepted(stream, packet.frame_id, position);

  auto parsed = media::parse_video_payload(opened->payload, keyframe, timestamp);
  if (!parsed) return;
  const auto user = speaker_user_id(opened->identity);
  if (!user) return;

  if (session.video_mode == VideoMode::Rgba && starts_with_avc1(parsed->codec)) {
    deliver_image(session, packet.sender, *source, *user, *parsed);
    return;
  }
  emit(session, EngineEvent::Video{*user, *source, std::move(*parsed)});
}

void receive_keyframe_request(VoiceSession& session, const media::RequestKeyframe& packet) {
  const auto source = media::video_source_from_stream(packet.stream);
  if (!source) return;
  media::request_keyframe(session.h264_encoders, *source);
  emit(session, EngineEvent::KeyframeRequested{*source});
}

std::vector<std::vector<std::uint8_t>> prepare_video_tick(
    VoiceSession& session, std::chrono::steady_clock::time_point now) {
  if (!session.socket) return {};
  std::vector<std::vector<std::uint8_t>> datagrams =
      media::take_paced_packets(session.video_queue, now);

  session.video_streams.expire(now, VIDEO_STREAM_TIMEOUT);

  for (auto& [key, stream] : session.video_streams) {
    if (!stream.broken || !session.video_streams.take_keyframe_request(stream, now)) continue;
    datagrams.push_back(media::encode_media_packet(
        media::RequestKeyframe{.participant = stream.sender, .stream = stream.stream}));
  }
  return datagrams;
}

asio::awaitable<void> video_tick(VoiceSession& session) {
  auto datagrams = prepare_video_tick(session, std::chrono::steady_clock::now());
  if (datagrams.empty()) co_return;
  auto socket = session.socket;  // keeps the socket alive across the sends
  for (const auto& datagram : datagrams) {
    co_await socket->async_send(asio::buffer(datagram),
                                asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zandrel::engine
