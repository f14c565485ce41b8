/*
 * Moves an IntervalTicker's due time forward after a tick is taken or skipped, following its
 * late-tick behaviour.
 */
#include "engine/interval_ticker.h"

namespace zandrel::engine {

void IntervalTicker::take(Clock::time_point now) {
  if (now < due_ + TOLERANCE) {
    due_ += period_;
    return;
  }
  switch (behaviour_) {
    case MissedTicks::Delay:
      due_ = now + period_;
      break;
    case MissedTicks::Burst:
      due_ += period_;
      break;
    case MissedTicks::Skip: {
      const auto ticks = (now - start_) / period_;  // whole periods elapsed since the first tick
      // With period 20 ms, start 0 and now 65 ms, ticks is 3, so the next tick is due at 80 ms.
      due_ = start_ + (ticks + 1) * period_;
      break;
    }
  }
}

void IntervalTicker::skip_to(Clock::time_point now) {
  if (now < due_) return;
  due_ = start_ + ((now - start_) / period_ + 1) * period_;
}

}  // namespace zandrel::engine
