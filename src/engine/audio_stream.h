#pragma once
// Receive and playout state of one remote audio sender.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/jitter_buffer.h"
#include "media/opus_decoder.h"

namespace zandrel::engine {

struct AudioStream {
  std::uint32_t stream_id = 0;  // the sender field of its packets
  std::optional<std::uint64_t> user;
  JitterBuffer jitter;
  std::vector<std::uint8_t> identity;  // MLS credential identity of the first packet
  std::optional<media::OpusDecoder> decoder;  // only in pcm mode
  std::uint32_t silent_ticks = 0;  // ticks in a row with nothing to play
  bool speaking = false;           // last reported speaking state
};

// The user id named by a speaker identity: decimal digits of a u64, optionally after one
// '+'. Anything else (empty, a sign alone, '-', other characters, overflow) names nobody.
[[nodiscard]] std::optional<std::uint64_t> speaker_user_id(std::span<const std::uint8_t> identity);

}  // namespace zandrel::engine
