/*
 * Checks the conversion of two steady-clock time points to a 32-bit count of 90 kHz ticks from a
 * base. Partial ticks are truncated, earlier times give zero, and the count wraps after 2^32
 * ticks.
 */
#include "media/media_clock.h"

#include <gtest/gtest.h>

namespace zandrel::media {
namespace {

using namespace std::chrono_literals;

TEST(MediaClock, TicksAt90kHzFromTheBaseAndWraps) {
  const auto base = std::chrono::steady_clock::time_point{} + 1000h;
  struct Case {
    std::chrono::nanoseconds offset;
    std::uint32_t ticks;
  };
  // One tick lasts 11111.1 ns, so 11111 ns gives 0 ticks and 11112 ns gives 1.
  for (const Case c : {Case{0ns, 0}, Case{1s, 90000}, Case{-1ns, 0}, Case{-5s, 0},
                       Case{11111ns, 0}, Case{11112ns, 1}, Case{1500ms, 135000},
                       // 2^32 ticks later the clock is back at 0, then counts on.
                       Case{std::chrono::nanoseconds(47'721'858'844'445), 0},
                       Case{std::chrono::nanoseconds(47'721'858'844'445) + 1s, 90000}}) {
    EXPECT_EQ(media_clock_90khz(base, base + c.offset), c.ticks) << c.offset.count();
  }
}

}  // namespace
}  // namespace zandrel::media
