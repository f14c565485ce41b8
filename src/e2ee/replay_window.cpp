/*
 * Tracks authenticated frame counters in a 128-bit map where bit i stands for counter hi - i.
 * check only reads the map, while mark slides it forward and sets a bit, so a counter is checked
 * and, once authenticated, marked.
 */
#include "e2ee/replay_window.h"

namespace zandrel::e2ee {

ReplayWindow::ReplayWindow(std::uint64_t width, std::uint64_t first_counter)
    : width_(width < MAX_WIDTH ? width : MAX_WIDTH), hi_(first_counter) {
  bits_[0] = 1;
}

std::optional<SframeError::ReplayKind> ReplayWindow::check(std::uint64_t counter) const {
  if (counter > hi_) return std::nullopt;
  const std::uint64_t distance = hi_ - counter;
  // With width 64 and hi 100, counter 37 (distance 63) is looked up and counter 36 (distance 64)
  // is too old. Bits beyond the width may stay set but are never read.
  if (distance >= width_) return SframeError::ReplayKind::TooOld;
  if (seen(distance)) return SframeError::ReplayKind::Duplicate;
  return std::nullopt;
}

void ReplayWindow::mark(std::uint64_t counter) {
  if (counter > hi_) {
    slide(counter - hi_);
    hi_ = counter;
  }
  const std::uint64_t distance = hi_ - counter;
  if (distance >= width_) return;
  bits_[distance / 64] |= std::uint64_t{1} << (distance % 64);
}

bool ReplayWindow::seen(std::uint64_t distance) const {
  return ((bits_[distance / 64] >> (distance % 64)) & 1) != 0;
}

void ReplayWindow::slide(std::uint64_t shift) {
  if (shift >= MAX_WIDTH) {
    bits_ = {};
  } else if (shift >= 64) {
    bits_[1] = bits_[0] << (shift - 64);
    bits_[0] = 0;
  } else if (shift > 0) {
    bits_[1] = (bits_[1] << shift) | (bits_[0] >> (64 - shift));
    bits_[0] <<= shift;
  }
}

}  // namespace zandrel::e2ee
