#pragma once
// Per-sender receive buffer for audio frames: reorders by sequence number, absorbs jitter
// with an adaptive target depth and tells the playout what to play on each 20 ms tick.

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace zandrel::engine {

struct BufferedFrame {
  std::vector<std::uint8_t> payload;  // one Opus packet
  std::uint32_t timestamp = 0;        // sender's media timestamp, 48 kHz
  bool end_of_burst = false;
};

// What one tick plays for a sender.
struct PlayoutResult {
  struct Frame {
    std::vector<std::uint8_t> payload;
  };
  // The frame due now is missing; `fec_source` is a copy of the following frame when that
  // one is buffered, so the decoder can rebuild the lost one from its FEC data.
  struct Lost {
    std::optional<std::vector<std::uint8_t>> fec_source;
  };
  struct Nothing {};

  std::variant<Nothing, Frame, Lost> value;
};

struct JitterBuffer {
  std::optional<std::uint64_t> next_sequence;     // extended number of the frame to play next
  std::optional<std::uint64_t> highest_sequence;  // highest extended number inserted so far
  std::uint64_t min_depth = 2;
  std::uint64_t capacity = 10;
  std::uint64_t max_depth = 6;
  std::map<std::uint64_t, BufferedFrame> frames;  // by extended sequence number
  std::uint64_t target_depth = 2;
  std::uint32_t on_time = 0;       // frames played since the last late frame or decrease
  std::uint32_t underrun_plc = 0;  // concealment frames given since the last underrun
  bool playing = false;
  bool underrun = false;  // the last playout ran dry instead of ending on end of burst
};

// Stores a received frame, or releases it when it is late or a duplicate. A late frame
// raises the target depth. Never holds more than `capacity` frames afterwards: the oldest
// are dropped and the playout position moves past them.
void jitter_insert(JitterBuffer& buffer, std::uint16_t sequence, std::uint32_t timestamp,
                   bool end_of_burst, std::vector<std::uint8_t> payload);

// Takes this tick's result out of the buffer; call exactly once per 20 ms tick.
[[nodiscard]] PlayoutResult jitter_next(JitterBuffer& buffer);

}  // namespace zandrel::engine
