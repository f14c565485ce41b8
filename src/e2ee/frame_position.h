#pragma once
// Where an opened frame stands in its sender's sequence for one context: the epoch of the
// keys that opened it and its SFrame counter. Counters only grow within an epoch and start
// at 0 in the next, and a source set up again keeps counting, so positions order a sender's
// frames where frame ids, which start over, cannot.

#include <compare>
#include <cstdint>

#include "e2ee/decrypted_frame.h"

namespace zandrel::e2ee {

struct FramePosition {
  std::uint64_t epoch = 0;
  std::uint64_t counter = 0;

  friend constexpr auto operator<=>(const FramePosition&, const FramePosition&) = default;
};

[[nodiscard]] constexpr FramePosition frame_position(const DecryptedFrame& frame) {
  return {frame.epoch, frame.counter};
}

// Whether `next` is the frame sent right after `previous` in the same context: the next
// counter of the epoch, or the first frame of a later one.
[[nodiscard]] constexpr bool follows(const FramePosition& next, const FramePosition& previous) {
  if (next.epoch == previous.epoch) return next.counter == previous.counter + 1;
  return next.epoch > previous.epoch && next.counter == 0;
}

}  // namespace zandrel::e2ee
