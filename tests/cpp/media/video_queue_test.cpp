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

// Queues a frame of `bytes` in 1200-byte packets the way the video sender does.
bool enqueue(VideoQueue& q, std::size_t bytes) {
  Packets packets = frame_of(bytes);
  if (!admit_video_frame(q, packets.size(), bytes)) return false;
  for (auto& packet : packets) q.packets.push_back(std::move(packet));
  return true;
}

TEST(VideoQueue, FlushesWhenAFrameDoesNotFitBehindQueuedPackets) {
  VideoQueue q = new_video_queue(2'500'000);
  // On an empty queue even a frame above the limit is queued.
  EXPECT_TRUE(enqueue(q, 700'000));
  EXPECT_EQ(q.queued_bytes, 700'000u);

  q = new_video_queue(2'500'000);
  EXPECT_TRUE(enqueue(q, 600'000));
  EXPECT_TRUE(enqueue(q, 25'000));  // exactly at the limit
  q.tokens = -5.0;
  q.last_refill = std::chrono::steady_clock::time_point{} + 1s;
  EXPECT_FALSE(enqueue(q, 1));
  EXPECT_TRUE(q.packets.empty());
  EXPECT_EQ(q.queued_bytes, 0u);
  // The pacer's state survives the flush.
  EXPECT_EQ(q.tokens, -5.0);
  EXPECT_TRUE(q.last_refill);
}

TEST(VideoQueue, AdmittedFrameIsReservedWhole) {
  VideoQueue q = new_video_queue(2'500'000);
  ASSERT_TRUE(enqueue(q, 3 * 1200));
  (void)take_paced_packets(q, std::chrono::steady_clock::time_point{} + 1s);  // head moves on
  const std::size_t before = q.packets.size();
  ASSERT_TRUE(admit_video_frame(q, 40, 40 * 1200));
  const std::size_t room = q.packets.capacity();
  EXPECT_GE(room, before + 40);
  for (auto& packet : frame_of(40 * 1200)) q.packets.push_back(std::move(packet));
  EXPECT_EQ(q.packets.capacity(), room);
  EXPECT_EQ(q.packets.size(), before + 40);
  EXPECT_EQ(q.queued_bytes, (before + 40) * 1200);
}

TEST(PacketRing, KeepsFifoOrderWhileWrappingAndGrowing) {
  PacketRing ring;
  std::uint8_t next_in = 0, next_out = 0;
  // Pushes and pops interleaved so that the head wraps before the ring has to grow.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 3; ++i) ring.push_back({next_in++});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ring.pop_front(), PacketRing::Packet{next_out++});
    if (round % 7 == 0) ring.reserve(ring.size() + 5);
    ASSERT_EQ(ring.front(), PacketRing::Packet{next_out});
    ASSERT_EQ(ring.back(), PacketRing::Packet{static_cast<std::uint8_t>(next_in - 1)});
  }
  for (std::size_t i = 0; i < ring.size(); ++i) {
    EXPECT_EQ(ring[i], PacketRing::Packet{static_cast<std::uint8_t>(next_out + i)});
  }
  const std::size_t room = ring.capacity();
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), room);
  ring.push_back({9});
  EXPECT_EQ(ring.pop_front(), PacketRing::Packet{9});
}

TEST(VideoQueue, PacerSpendsTokensAndMayGoNegative) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  VideoQueue q = new_video_queue(2'500'000);  // 625000 B/s, burst 16384
  (void)enqueue(q, 40 * 1200);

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
  (void)enqueue(q, 1200);
  EXPECT_TRUE(take_paced_packets(q, t0).empty());  // -16000 + 16384 < 1200
  EXPECT_EQ(take_paced_packets(q, t0 + 2ms).size(), 1u);  // +1250: 1634 >= 1200
}

}  // namespace
}  // namespace zandrel::media
