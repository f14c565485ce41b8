#pragma once
// Where an opened frame stands in its sender's sequence for one context: the local member's
// group that opened it, the epoch of the keys that did and its SFrame counter. Within one
// group counters only grow within an epoch and start at 0 in the next, and a source set up
// again keeps counting, so positions order a sender's frames where frame ids, which start
// over, cannot. A group founded again starts at epoch 0 with counters at 0; once the local
// member is in it, frames of the old group no longer open, so every frame it opens comes
// after every frame of the groups before.

#include <compare>
#include <cstdint>

#include "e2ee/decrypted_frame.h"

namespace zandrel::e2ee {

struct FramePosition {
  std::uint64_t group = 0;  // the local member's count of groups founded or joined
  std::uint64_t epoch = 0;
  std::uint64_t counter = 0;

  friend constexpr auto operator<=>(const FramePosition&, const FramePosition&) = default;
};

[[nodiscard]] constexpr FramePosition frame_position(const DecryptedFrame& frame,
                                                     std::uint64_t group) {
  return {group, frame.epoch, frame.counter};
}

// Whether a frame at `next`, whose frame id is the one after that of the frame at
// `previous`, may be decoded on top of it. Frame ids show frames of the same run that were
// lost or that the sender dropped; positions must show a run that started over in between.
// Within one epoch counters are consecutive. Counter 0 of any later epoch of the same group
// is the sender's first frame under those keys, so joins and leaves cost no keyframe. A run
// goes out only from its own keyframe, so a new run passes unseen here only if neither
// that keyframe nor any frame after it up to this one was opened, and this one is the
// first of a later epoch.
// Across groups nothing follows: what the sender encrypted in the new group before the
// local member could open it, or in the old one after it left, is unknown, so the stream
// goes on only from a keyframe.
[[nodiscard]] constexpr bool follows(const FramePosition& next, const FramePosition& previous) {
  if (next.group != previous.group) return false;
  if (next.epoch == previous.epoch) return next.counter == previous.counter + 1;
  return next.epoch > previous.epoch && next.counter == 0;
}

}  // namespace zandrel::e2ee
