/*
 * Carries voice audio both ways through a shared VoiceSession. On the way out,
 * flush_pending_samples encodes buffered PCM into opus_queue. take_outgoing_audio then pops one
 * packet, builds the 12-byte header, advances the sequence and timestamp, and passes the packet
 * and header to encrypt_frame. audio_tick sends the header and the protected frame as one
 * datagram. On the way in, receive_audio_frame rebuilds the same header from the packet's fields
 * to decrypt, then files the payload in the sender's jitter buffer. play_out_audio takes one
 * result per stream each tick, tracks speaking and expiry, and emits events only after its loop.
 */
#include "engine/audio_path.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <utility>

#include "common/byte_order.h"
#include "e2ee/frame_decryption.h"
#include "e2ee/frame_encryption.h"
#include "engine/voice_session.h"

namespace zandrel::engine {
namespace {

// Samples per frame, and the timestamp step added to each sent packet.
constexpr std::size_t kFrameSamples = 960;
constexpr std::size_t kMaxOpusPacket = 1000;
// At one tick per 20 ms, 10 silent ticks (200 ms) end speaking, and 500 (10 s) remove the stream.
constexpr std::uint32_t kSilentTicksToStopSpeaking = 10;
constexpr std::uint32_t kSilentTicksToExpire = 500;
constexpr std::uint8_t kAudioPacketType = 0x43;  // 'C', version 1
// TOC bits 7, 1 and 0 clear: one frame of a SILK-only or hybrid configuration, the only
// packets that carry in-band FEC for the frame before them.
constexpr std::uint8_t kFecTocMask = 0x83;

// Byte 0 is the type, 1-4 the sender, 5-6 the sequence, 7-10 the timestamp and 11 the flags, all
// big-endian: 12 bytes in total.
std::array<std::uint8_t, AUDIO_HEADER_SIZE> audio_header(std::uint32_t sender,
                                                         std::uint16_t sequence,
                                                         std::uint32_t timestamp,
                                                         std::uint8_t flags) {
  std::array<std::uint8_t, AUDIO_HEADER_SIZE> header{};
  header[0] = kAudioPacketType;
  store_be32(&header[1], sender);
  store_be16(&header[5], sequence);
  store_be32(&header[7], timestamp);
  header[11] = flags;
  return header;
}

// Decodes one playout result into a 960-sample frame; nothing on a codec error.
std::optional<std::vector<float>> decode_result(media::OpusDecoder& decoder,
                                                const PlayoutResult& result) {
  std::vector<float> pcm(kFrameSamples, 0.0f);
  std::expected<std::size_t, media::OpusError> written = std::size_t{0};
  if (const auto* frame = std::get_if<PlayoutResult::Frame>(&result.value)) {
    written = decoder.decode(frame->payload, pcm);
  } else {
    const auto& lost = std::get<PlayoutResult::Lost>(result.value);
    // FEC is used only when the next packet exists, is not empty and its TOC byte passes the mask;
    // e.g. TOC 0x0C gives 0 and uses FEC, while 0x80 falls back to concealment.
    if (lost.fec_source && !lost.fec_source->empty() &&
        ((*lost.fec_source)[0] & kFecTocMask) == 0) {
      written = decoder.decode_fec(*lost.fec_source, pcm);
    } else {
      written = decoder.conceal(pcm);
    }
  }
  if (!written) return std::nullopt;
  return pcm;  // samples past the decoded count stay silent
}

AudioStream new_audio_stream(const VoiceSession& session, std::uint32_t stream_id,
                             std::vector<std::uint8_t> identity) {
  AudioStream stream;
  stream.stream_id = stream_id;
  // Empty when the identity is not a decimal user id; such a stream is never played.
  stream.user = speaker_user_id(identity);
  stream.identity = std::move(identity);
  // A decoder exists only in Pcm mode. If creating it fails, the stream is still made, but PCM
  // playout skips it.
  if (session.audio_mode == AudioMode::Pcm) {
    if (auto decoder = media::new_opus_decoder()) stream.decoder.emplace(std::move(*decoder));
  }
  return stream;
}

}  // namespace

void flush_pending_samples(VoiceSession& session) {
  // Encodes only when the queue is empty and samples are waiting; up to 960 samples are taken, and
  // fewer are padded with zeros.
  if (!session.opus_queue.empty() || session.pcm_buffer.empty()) return;
  std::array<float, kFrameSamples> frame{};
  const std::size_t count = std::min(session.pcm_buffer.size(), kFrameSamples);
  std::copy_n(session.pcm_buffer.begin(), count, frame.begin());
  session.pcm_buffer.clear();

  std::vector<std::uint8_t> packet(kMaxOpusPacket);
  auto written = session.opus_encoder.encode(frame, packet);
  if (!written) return;  // the samples are lost
  // Shrinks the packet to the encoder's count, capped at the buffer size.
  packet.resize(std::min(*written, kMaxOpusPacket));
  session.opus_queue.push_back(std::move(packet));
}

std::optional<OutgoingAudio> take_outgoing_audio(VoiceSession& session) {
  // If any condition fails, the queue is left untouched, so frames wait until sending is possible.
  if (!session.socket || !session.sfu_assignment || session.muted || !session.mls ||
      session.opus_queue.empty()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> packet = std::move(session.opus_queue.front());
  session.opus_queue.pop_front();

  OutgoingAudio out;
  // Set when nothing else is queued or buffered; it becomes bit 0 of header byte 11, which
  // receive_audio_frame reads back.
  out.end_of_burst = session.opus_queue.empty() && session.pcm_buffer.empty();
  out.header = audio_header(session.sfu_assignment->participant, session.audio_sequence,
                            session.audio_timestamp, out.end_of_burst ? 1 : 0);
  // The sequence wraps at 65536 and the timestamp wraps as unsigned. Both advance even when
  // encryption fails, which leaves a gap in the numbering.
  session.audio_sequence = static_cast<std::uint16_t>(session.audio_sequence + 1);
  session.audio_timestamp += static_cast<std::uint32_t>(kFrameSamples);

  auto protected_frame = e2ee::encrypt_frame(*session.mls, 0, packet, out.header);
  if (protected_frame) out.protected_frame = std::move(*protected_frame);
  return out;
}

void play_out_audio(VoiceSession& session) {
  // Deafening silences only playback; speaking events are still produced.
  const AudioMode mode = session.deafened ? AudioMode::Off : session.audio_mode;
  std::vector<EngineEvent> events;

  for (auto& [id, stream] : session.audio_streams) {
    if (!stream.user) continue;  // nobody to attribute it to: never played
    const std::uint64_t user = *stream.user;
    PlayoutResult result = jitter_next(stream.jitter);

    if (std::holds_alternative<PlayoutResult::Nothing>(result.value)) {
      // Capped at the expiry threshold so the count cannot grow past it.
      if (stream.silent_ticks < kSilentTicksToExpire) stream.silent_ticks += 1;
      // For example, ticks 1 to 9 of silence keep speaking true, and the 10th emits a single
      // Speaking false.
      if (stream.silent_ticks >= kSilentTicksToStopSpeaking && stream.speaking) {
        stream.speaking = false;
        events.emplace_back(EngineEvent::Speaking{user, false});
      }
      continue;
    }

    // A received frame and a lost frame both count as activity.
    stream.silent_ticks = 0;
    if (!stream.speaking) {
      stream.speaking = true;
      events.emplace_back(EngineEvent::Speaking{user, true});
    }

    switch (mode) {
      case AudioMode::Off:
        break;
      case AudioMode::Opus:
        // Opus mode forwards only real frames; a lost result produces nothing.
        if (auto* frame = std::get_if<PlayoutResult::Frame>(&result.value)) {
          events.emplace_back(EngineEvent::Opus{user, std::move(frame->payload)});
        }
        break;
      case AudioMode::Pcm:
        if (stream.decoder) {
          if (auto pcm = decode_result(*stream.decoder, result)) {
            events.emplace_back(EngineEvent::Audio{user, std::move(*pcm)});
          }
        }
        break;
    }
  }

  // Removal waits until after the loop, so the map is not changed while it is being iterated. A
  // removed sender gets a new stream on its next decrypted frame.
  std::erase_if(session.audio_streams, [](const auto& entry) {
    return entry.second.silent_ticks >= kSilentTicksToExpire;
  });

  // The collected events are emitted only after the loop and the erase.
  for (auto& event : events) emit(session, std::move(event));
}

asio::awaitable<void> audio_tick(VoiceSession& session) {
  flush_pending_samples(session);
  if (std::optional<OutgoingAudio> out = take_outgoing_audio(session)) {
    if (out->protected_frame) {
      // Keep the socket alive across the await; the send's outcome is of no interest.
      const auto socket = session.socket;
      // Header and protected frame go out as one datagram through two buffers.
      const std::array<asio::const_buffer, 2> datagram = {
          asio::buffer(out->header), asio::buffer(*out->protected_frame)};
      // With as_tuple the error comes back as a value rather than an exception, so a failed send
      // does not throw out of the tick.
      co_await socket->async_send(datagram, asio::experimental::as_tuple(asio::use_awaitable));
    }
    // Emitted even when encryption failed and nothing was sent.
    if (out->end_of_burst) emit(session, EngineEvent::AudioIdle{});
  }
  play_out_audio(session);
}

void receive_audio_frame(VoiceSession& session, const media::AudioFrame& packet) {
  if (!session.mls) return;
  // Rebuilt from the received fields; it must match, byte for byte, the header the sender passed
  // to encrypt_frame.
  const auto header =
      audio_header(packet.sender, packet.sequence, packet.timestamp, packet.flags);
  // Undecryptable packets are dropped before a stream is looked up or created.
  auto decrypted = e2ee::decrypt_frame(*session.mls, packet.payload, header);
  if (!decrypted) return;

  auto found = session.audio_streams.find(packet.sender);
  // Streams are keyed by sender id, and the identity from the first decrypted frame stays with the
  // stream.
  if (found == session.audio_streams.end()) {
    found = session.audio_streams
                .emplace(packet.sender, new_audio_stream(session, packet.sender,
                                                         decrypted->identity))
                .first;
  }
  AudioStream& stream = found->second;
  // A later frame under the same sender id with another identity is dropped.
  if (decrypted->identity != stream.identity) return;

  // Expiry counts from the last received packet, not only from the last playout.
  stream.silent_ticks = 0;
  jitter_insert(stream.jitter, packet.sequence, packet.timestamp, (packet.flags & 1) != 0,
                std::move(decrypted->payload));
}

}  // namespace zandrel::engine
