#pragma once
// Replay protection for one key id: remembers which of the `width` counters ending at the
// highest authenticated one (hi - width + 1 .. hi) have been authenticated.

#include <array>
#include <cstdint>
#include <optional>

#include "e2ee/sframe_error.h"

namespace zandrel::e2ee {

class ReplayWindow {
 public:
  static constexpr std::uint64_t MAX_WIDTH = 128;

  // `width` is at most MAX_WIDTH. The window is created by the first authenticated counter.
  ReplayWindow(std::uint64_t width, std::uint64_t first_counter);

  // Why `counter` would be refused, or nothing when it is acceptable.
  [[nodiscard]] std::optional<SframeError::ReplayKind> check(std::uint64_t counter) const;

  // Records an authenticated counter; a counter above the highest becomes the highest and
  // counters that leave the window are forgotten.
  void mark(std::uint64_t counter);

  [[nodiscard]] std::uint64_t highest() const { return hi_; }

 private:
  // Bit i stands for counter hi - i.
  [[nodiscard]] bool seen(std::uint64_t distance) const;
  void slide(std::uint64_t shift);

  std::uint64_t width_;
  std::uint64_t hi_;
  std::array<std::uint64_t, 2> bits_{};
};

}  // namespace zandrel::e2ee
