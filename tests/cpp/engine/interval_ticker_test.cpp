#include "engine/interval_ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = IntervalTicker::Clock;

// Serves the ticker at `now` as the main loop would: one tick per pass while it is due.
// Returns how many ticks were taken back to back.
int serve(IntervalTicker& ticker, Clock::time_point now) {
  int ticks = 0;
  while (ticker.is_due(now)) {
    ticker.take(now);
    ++ticks;
  }
  return ticks;
}

TEST(IntervalTicker, FirstTickIsDueAtOnceAndOnTimeTicksKeepTheGrid) {
  const Clock::time_point t0{};
  IntervalTicker ticker(20ms, MissedTicks::Delay, t0);
  EXPECT_TRUE(ticker.is_due(t0));
  ticker.take(t0);
  EXPECT_EQ(ticker.due(), t0 + 20ms);
  // A slightly late wake-up (within the tolerance) does not shift the schedule.
  ticker.take(t0 + 20ms + 300us);
  EXPECT_EQ(ticker.due(), t0 + 40ms);
}

// A five-second stall (the relay handshake) then a pass over all three tickers.
TEST(IntervalTicker, LateTickBehavioursAfterAStall) {
  const Clock::time_point t0{};
  IntervalTicker audio(20ms, MissedTicks::Delay, t0);
  IntervalTicker keepalive(2s, MissedTicks::Burst, t0);
  IntervalTicker video(5ms, MissedTicks::Skip, t0);
  for (auto* ticker : {&audio, &keepalive, &video}) ticker->take(t0);

  const auto late = t0 + 5s + 3ms;

  // Delay: one late tick, the next one a full period after it.
  EXPECT_EQ(serve(audio, late), 1);
  EXPECT_EQ(audio.due(), late + 20ms);

  // Burst: the ticks due at 2 s and 4 s both fire; 6 s is not due yet.
  EXPECT_EQ(serve(keepalive, late), 2);
  EXPECT_EQ(keepalive.due(), t0 + 6s);

  // Skip: one tick, and the next falls on the 5 ms grid counted from the first tick.
  EXPECT_EQ(serve(video, late), 1);
  EXPECT_EQ(video.due(), t0 + 5005ms);
}

TEST(IntervalTicker, SkipExactlyOnTheGridMovesToTheNextGridPoint) {
  const Clock::time_point t0{};
  IntervalTicker video(5ms, MissedTicks::Skip, t0);
  video.take(t0);
  EXPECT_EQ(serve(video, t0 + 50ms), 1);
  EXPECT_EQ(video.due(), t0 + 55ms);
}

}  // namespace
}  // namespace zandrel::engine

namespace zandrel::engine {
namespace {

TEST(IntervalTicker, SkippingAnIdleStretchKeepsTheGridAndFiresNothing) {
  const Clock::time_point t0{};
  IntervalTicker keepalive(2s, MissedTicks::Burst, t0);
  keepalive.take(t0);
  keepalive.skip_to(t0 + 7s);
  EXPECT_FALSE(keepalive.is_due(t0 + 7s));
  EXPECT_EQ(keepalive.due(), t0 + 8s);
  keepalive.skip_to(t0 + 7500ms);  // nothing due: unchanged
  EXPECT_EQ(keepalive.due(), t0 + 8s);
}

}  // namespace
}  // namespace zandrel::engine
