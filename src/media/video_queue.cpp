/*
 * Paces outgoing video with a token bucket. new_video_queue derives the rate, burst and byte limit
 * from the bitrate. admit_video_frame is called once per frame before its packets are pushed, and
 * it either reserves room for them or flushes the queue. take_paced_packets refills tokens from
 * the elapsed time and pops packets while tokens remain.
 */
#include "media/video_queue.h"

#include <algorithm>

namespace zandrel::media {

VideoQueue new_video_queue(std::uint32_t video_bitrate) {
  const std::uint32_t doubled =
      video_bitrate > UINT32_MAX / 2 ? UINT32_MAX : video_bitrate * 2;
  VideoQueue queue;
  // The factor 0.125 turns bits into bytes. For example, 3 Mbit/s doubles to 6000000, giving a
  // rate of 750000 bytes/s, a byte_limit of 750000, and a burst of 15000 that is raised to 16384.
  queue.rate = static_cast<double>(std::max<std::uint32_t>(doubled, 4'000'000)) * 0.125;
  queue.byte_limit = static_cast<std::size_t>(queue.rate);
  queue.burst = std::max(queue.rate / 50.0, 16384.0);
  return queue;
}

bool admit_video_frame(VideoQueue& queue, std::size_t packet_count, std::size_t frame_bytes) {
  // An empty queue admits any frame, even one above byte_limit.
  if (!queue.packets.empty() && queue.queued_bytes + frame_bytes > queue.byte_limit) {
    queue.packets.clear();
    queue.queued_bytes = 0;
    return false;
  }
  queue.packets.reserve(queue.packets.size() + packet_count);
  queue.queued_bytes += frame_bytes;
  return true;
}

std::vector<std::vector<std::uint8_t>> take_paced_packets(
    VideoQueue& queue, std::chrono::steady_clock::time_point now) {
  double elapsed = 0.0;
  // The first call only records the time, and a now earlier than the last refill earns no tokens.
  if (queue.last_refill && now > *queue.last_refill) {
    elapsed = std::chrono::duration<double>(now - *queue.last_refill).count();
  }
  queue.last_refill = now;
  queue.tokens = std::min(queue.tokens + queue.rate * elapsed, queue.burst);

  std::vector<std::vector<std::uint8_t>> taken;
  if (queue.packets.empty()) return taken;
  const double first = static_cast<double>(queue.packets.front().size());
  // Sending starts when tokens are positive or when the burst covers the debt plus the first
  // packet. For example, tokens of -1000 with a burst of 16384 still send a 1200-byte packet,
  // leaving tokens at -2200.
  if (!(queue.tokens > 0.0 || queue.tokens + queue.burst >= first)) return taken;
  // Each pass sends a whole packet even when tokens go negative, and later refills pay back that
  // debt.
  do {
    std::vector<std::uint8_t> packet = queue.packets.pop_front();
    queue.tokens -= static_cast<double>(packet.size());
    queue.queued_bytes -= packet.size();
    taken.push_back(std::move(packet));
  } while (queue.tokens > 0.0 && !queue.packets.empty());
  return taken;
}

}  // namespace zandrel::media
