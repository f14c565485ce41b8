#pragma once
// Outgoing video packets of a session with their token-bucket pacer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace zandrel::media {

struct VideoQueue {
  std::deque<std::vector<std::uint8_t>> packets;  // complete 'G' datagrams, oldest first
  std::optional<std::chrono::steady_clock::time_point> last_refill;
  double rate = 0.0;     // bytes per second
  double burst = 0.0;    // most tokens the pacer may hold
  double tokens = 0.0;   // may go negative after a large packet
  std::size_t queued_bytes = 0;
  std::size_t byte_limit = 0;
};

// An empty queue paced at twice the video bitrate (at least 500000 bytes/s), with a burst of
// 20 ms at that rate (at least 16384 bytes) and one second of pacing as its byte limit.
[[nodiscard]] VideoQueue new_video_queue(std::uint32_t video_bitrate);

// Appends one frame's packets (frame_bytes in total) unless they do not fit under the byte
// limit behind packets already queued; then the whole queue is flushed, the frame is
// dropped as well, and the result is false. A frame always fits into an empty queue.
[[nodiscard]] bool enqueue_video_frame(VideoQueue& queue,
                                       std::vector<std::vector<std::uint8_t>>&& frame_packets,
                                       std::size_t frame_bytes);

// Adds the tokens earned since the last refill (capped at the burst) and takes the packets
// the budget allows from the front of the queue, in order.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> take_paced_packets(
    VideoQueue& queue, std::chrono::steady_clock::time_point now);

}  // namespace zandrel::media
