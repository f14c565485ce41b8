#pragma once
// The audio path in both directions: one local frame out per 20 ms tick, and one playout
// result per remote sender on the same tick.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/media_packet.h"

namespace zandrel::engine {

struct VoiceSession;

inline constexpr std::size_t AUDIO_HEADER_SIZE = 12;

// The body of the 20 ms audio ticker: flushes pending samples, sends at most one queued
// frame (awaiting the UDP send), reports the end of a talk burst, then plays out every
// remote sender and emits the collected events. Never fails; lost frames are dropped.
asio::awaitable<void> audio_tick(VoiceSession& session);

// The 'C' branch of datagram handling: decrypts the frame, finds or creates the sender's
// stream and queues the frame in its jitter buffer. Every failure drops the packet.
void receive_audio_frame(VoiceSession& session, const media::AudioFrame& packet);

// The two halves of the tick, usable on their own.

// One outgoing frame taken from the queue: its header and, unless encryption failed, the
// protected frame to send after it.
struct OutgoingAudio {
  std::array<std::uint8_t, AUDIO_HEADER_SIZE> header{};
  std::optional<std::vector<std::uint8_t>> protected_frame;
  bool end_of_burst = false;
};

// Encodes pending samples into a frame when the queue is empty.
void flush_pending_samples(VoiceSession& session);

// Takes the oldest queued frame when the session may send (relay link, assignment, MLS
// state, not muted), numbers it and encrypts it. Returns nothing when it may not send.
[[nodiscard]] std::optional<OutgoingAudio> take_outgoing_audio(VoiceSession& session);

// Plays one result per remote sender, expires silent streams and emits the events.
void play_out_audio(VoiceSession& session);

}  // namespace zandrel::engine
