#pragma once
// The engine's main loop: one body at a time, chosen fairly among commands, received
// datagrams and the audio, video and keepalive tickers.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "engine/command_channel.h"
#include "engine/voice_session.h"

namespace zandrel::engine {

inline constexpr std::chrono::milliseconds AUDIO_TICK{20};
inline constexpr std::chrono::milliseconds VIDEO_TICK{5};
inline constexpr std::chrono::seconds KEEPALIVE_TICK{2};

// Runs until Shutdown or until the command channel closes; leaves the channel first.
asio::awaitable<void> engine_main(VoiceSession session, CommandReceiver commands);

// Which of the five branches a wait tries first, drawn uniformly from a random 32-bit value.
[[nodiscard]] constexpr unsigned fair_start(std::uint32_t random) {
  return static_cast<unsigned>((std::uint64_t{random} * 5) >> 32);
}

// True while every tick body would be a no-op: no relay link, no pushed samples waiting to
// be flushed, no remote sender's receive state and no video waiting to be paced out.
[[nodiscard]] bool media_idle(const VoiceSession& session);

// Parses one received datagram and hands it to the audio or video path; everything else,
// and everything that does not parse, is dropped.
void handle_datagram(VoiceSession& session, std::span<const std::uint8_t> datagram);

// Sends a keepalive to the relay while a link exists.
asio::awaitable<void> keepalive_tick(VoiceSession& session);

// What the engine does on Shutdown when it is in a channel: tell the gateway, drop the
// media link and report that it left.
void leave_on_shutdown(VoiceSession& session);

}  // namespace zandrel::engine
