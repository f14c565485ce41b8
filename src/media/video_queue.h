#pragma once
// Outgoing video packets of a session with their token-bucket pacer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/packet_ring.h"

namespace zandrel::media {

struct VideoQueue {
  PacketRing packets;  // complete 'G' datagrams, oldest first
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

// Decides whether a frame of `packet_count` packets and `frame_bytes` bytes joins the
// queue. It does when the queue is empty or the frame fits under the byte limit: then room
// for its packets is reserved, its bytes are counted, and the caller appends exactly those
// packets. Otherwise the whole queue is flushed, the frame is to be dropped as well, and
// the result is false.
[[nodiscard]] bool admit_video_frame(VideoQueue& queue, std::size_t packet_count,
                                     std::size_t frame_bytes);

// Adds the tokens earned since the last refill (capped at the burst) and takes the packets
// the budget allows from the front of the queue, in order.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> take_paced_packets(
    VideoQueue& queue, std::chrono::steady_clock::time_point now);

}  // namespace zandrel::media
