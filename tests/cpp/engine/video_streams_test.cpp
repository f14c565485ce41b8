#include "engine/video_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks for keyframes for every broken stream, as the video tick does; returns how many
// requests went out.
std::size_t ask(VideoStreams& streams, Clock::time_point now) {
  std::size_t asked = 0;
  for (auto& [key, stream] : streams) asked += streams.take_keyframe_request(stream, now);
  return asked;
}

// Made-up streams appear faster than they can ask: whatever their timing, unproven streams
// together ask at most MAX_UNPROVEN_VIDEO_STREAMS times in any 500 ms.
TEST(VideoStreamsTest, UnprovenKeyframeRequestsStayBoundedInAnyWindow) {
  const auto t0 = Clock::now();
  // One request, then a full table's worth 400 ms later, then more at 500 ms: the second
  // batch fits in the 500 ms after the first request only where that request left room.
  VideoStreams streams;
  std::uint32_t next_sender = 1;
  const auto add = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) streams.find_or_create({next_sender++, 2});
  };
  add(1);
  EXPECT_EQ(ask(streams, t0), 1u);
  add(MAX_UNPROVEN_VIDEO_STREAMS - 1);
  EXPECT_EQ(ask(streams, t0 + 400ms), MAX_UNPROVEN_VIDEO_STREAMS - 1);
  add(MAX_UNPROVEN_VIDEO_STREAMS);
  EXPECT_EQ(ask(streams, t0 + 500ms), 1u);
  EXPECT_EQ(ask(streams, t0 + 900ms), MAX_UNPROVEN_VIDEO_STREAMS - 1);

  // Random arrivals over 5 s of 5 ms ticks, checked over every window.
  VideoStreams flooded;
  std::mt19937 rng(19);
  std::deque<std::pair<Clock::time_point, std::size_t>> recent;  // ticks of the last 500 ms
  std::size_t in_window = 0;
  std::size_t total = 0;
  for (int tick = 0; tick < 1000; ++tick) {
    const auto now = t0 + tick * 5ms;
    for (std::uint32_t i = rng() % 40; i > 0; --i) flooded.find_or_create({rng(), 2});
    const std::size_t asked = ask(flooded, now);
    while (!recent.empty() && now - recent.front().first >= 500ms) {
      in_window -= recent.front().second;
      recent.pop_front();
    }
    recent.emplace_back(now, asked);
    in_window += asked;
    total += asked;
    ASSERT_LE(in_window, MAX_UNPROVEN_VIDEO_STREAMS) << "tick " << tick;
  }
  EXPECT_GE(total, 9 * MAX_UNPROVEN_VIDEO_STREAMS);  // the budget is used, not starved
}

}  // namespace
}  // namespace zandrel::engine
