#include "media/video_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace zandrel::media {
namespace {

using namespace std::chrono_literals;
using Packets = std::vector<std::vector<std::uint8_t>>;

TEST(VideoQueue, SizedFromTheBitrate) {
  struct Case {
    std::uint32_t bitrate;
    double rate, burst;
    std::size_t limit;
  };
  for (const Case c : {Case{2'500'000, 625000, 16384, 625000}, Case{1'000'000, 500000, 16384, 500000},
                       Case{10'000'000, 2'500'000, 50000, 2'500'000},
                       Case{2'147'483'647u, 536870911.75, 10737418.235, 536870911},
                       Case{2'147'483'648u, 536870911.875, 10737418.2375, 536870911},
                       Case{4'294'967'295u, 536870911.875, 10737418.2375, 536870911}}) {
    const VideoQueue q = new_video_queue(c.bitrate);
    EXPECT_DOUBLE_EQ(q.rate, c.rate) << c.bitrate;
    EXPECT_DOUBLE_EQ(q.burst, c.burst) << c.bitrate;
    EXPECT_EQ(q.byte_limit, c.limit) << c.bitrate;
    EXPECT_TRUE(q.packets.empty());
    EXPECT_EQ(q.tokens, 0.0);
    EXPECT_FALSE(q.last_refill);
  }
}

Packets frame_of(std::size_t bytes) {
  Packets packets;
  while (bytes > 0) {
    const std::size_t n = std::min<std::size_t>(bytes, 1200);
    packets.emplace_back(n, 0x47);
    bytes -= n;
  }
  return packets;
}

TEST(VideoQueue, FlushesWhenAFrameDoesNotFitBehindQueuedPackets) {
  VideoQueue q = new_video_queue(2'500'000);
  // On an empty queue even a frame above the limit is queued.
  EXPECT_TRUE(enqueue_video_frame(q, frame_of(700'000), 700'000));
  EXPECT_EQ(q.queued_bytes, 700'000u);

  q = new_video_queue(2'500'000);
  EXPECT_TRUE(enqueue_video_frame(q, frame_of(600'000), 600'000));
  EXPECT_TRUE(enqueue_video_frame(q, frame_of(25'000), 25'000));  // exactly at the limit
  q.tokens = -5.0;
  q.last_refill = std::chrono::steady_clock::time_point{} + 1s;
  EXPECT_FALSE(enqueue_video_frame(q, frame_of(1), 1));
  EXPECT_TRUE(q.packets.empty());
  EXPECT_EQ(q.queued_bytes, 0u);
  // The pacer's state survives the flush.
  EXPECT_EQ(q.tokens, -5.0);
  EXPECT_TRUE(q.last_refill);
}

TEST(VideoQueue, PacerSpendsTokensAndMayGoNegative) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  VideoQueue q = new_video_queue(2'500'000);  // 625000 B/s, burst 16384
  (void)enqueue_video_frame(q, frame_of(40 * 1200), 40 * 1200);

  // First tick: no time has passed, tokens stay 0, yet one packet fits into tokens + burst.
  EXPECT_EQ(take_paced_packets(q, t0).size(), 1u);
  EXPECT_EQ(q.tokens, -1200.0);
  EXPECT_EQ(q.queued_bytes, 39u * 1200);

  // 1 ms later: +625 tokens, still negative; a packet goes as it fits into tokens + burst.
  EXPECT_EQ(take_paced_packets(q, t0 + 1ms).size(), 1u);
  EXPECT_DOUBLE_EQ(q.tokens, -1775.0);

  // 5 ms later: +3125 tokens -> 1350: packets go while tokens stay positive.
  EXPECT_EQ(take_paced_packets(q, t0 + 6ms).size(), 2u);
  EXPECT_DOUBLE_EQ(q.tokens, -1050.0);

  // A long pause refills only up to the burst: 16384 -> 14 packets.
  EXPECT_EQ(take_paced_packets(q, t0 + 10s).size(), 14u);
  EXPECT_DOUBLE_EQ(q.tokens, 16384.0 - 14 * 1200);

  // A clock that reads earlier adds nothing.
  const double before = q.tokens;
  (void)take_paced_packets(q, t0);
  EXPECT_DOUBLE_EQ(q.tokens, before - 1200);
}

TEST(VideoQueue, PacerHoldsAPacketThatExceedsTokensPlusBurst) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  VideoQueue q = new_video_queue(2'500'000);
  q.tokens = -16000.0;
  q.last_refill = t0;
  (void)enqueue_video_frame(q, frame_of(1200), 1200);
  EXPECT_TRUE(take_paced_packets(q, t0).empty());  // -16000 + 16384 < 1200
  EXPECT_EQ(take_paced_packets(q, t0 + 2ms).size(), 1u);  // +1250: 1634 >= 1200
}

}  // namespace
}  // namespace zandrel::media
