#pragma once
// Wall-clock time in whole seconds since the Unix epoch, for lifetimes. Injected so that
// lifetime checks and the lifetimes we write can be tested exactly.

#include <cstdint>

namespace mls {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::uint64_t now() const = 0;
};

// The operating system's real-time clock.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::uint64_t now() const override;
};

// A clock that stands still until it is set.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::uint64_t seconds) : seconds_(seconds) {}
  [[nodiscard]] std::uint64_t now() const override { return seconds_; }
  void set(std::uint64_t seconds) { seconds_ = seconds; }

 private:
  std::uint64_t seconds_;
};

}  // namespace mls
