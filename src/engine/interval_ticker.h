#pragma once
// The schedule of one periodic ticker, kept apart from any timer so that the late-tick
// behaviours can be driven by a fake clock.

#include <chrono>

namespace zandrel::engine {

// What a ticker does when its tick is served late.
enum class MissedTicks {
  Delay,  // fire once; the next tick is one period after this late one
  Burst,  // fire every missed tick back to back until the schedule has caught up
  Skip,   // fire once; the next tick falls on the ticker's own grid
};

class IntervalTicker {
 public:
  using Clock = std::chrono::steady_clock;

  // A tick served less than this after its due time counts as on time.
  static constexpr Clock::duration TOLERANCE = std::chrono::milliseconds(1);

  // The first tick is due at `start`.
  IntervalTicker(Clock::duration period, MissedTicks behaviour, Clock::time_point start)
      : period_(period), behaviour_(behaviour), start_(start), due_(start) {}

  [[nodiscard]] bool is_due(Clock::time_point now) const { return now >= due_; }
  [[nodiscard]] Clock::time_point due() const { return due_; }

  // Takes the tick that is due at `now` (call only when is_due) and schedules the next.
  void take(Clock::time_point now);

  // Drops every tick due by `now` without firing it; the next one falls on the ticker's
  // grid. For stretches in which the tick's body would have had nothing to do.
  void skip_to(Clock::time_point now);

 private:
  Clock::duration period_;
  MissedTicks behaviour_;
  Clock::time_point start_;
  Clock::time_point due_;
};

}  // namespace zandrel::engine
