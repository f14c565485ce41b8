/*
 * Converts the time from a session's base instant to now into 90 kHz ticks, keeping only the low
 * 32 bits. The one-argument form reads steady_clock::now() and passes it to the two-argument form.
 */
#include "media/media_clock.h"

namespace zandrel::media {

std::uint32_t media_clock_90khz(std::chrono::steady_clock::time_point clock_base,
                                std::chrono::steady_clock::time_point now) {
  if (now < clock_base) return 0;
  const auto elapsed = now - clock_base;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  // Whole seconds and the nanosecond remainder are added as doubles before scaling, so 1.5 s gives
  // (1 + 0.5) × 90000 = 135000 ticks.
  const double ticks =
      (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 90000.0;
  // Saturate at the top of u64 before keeping the low 32 bits.
  const std::uint64_t whole = ticks >= 18446744073709551616.0
                                  ? UINT64_MAX
                                  : static_cast<std::uint64_t>(ticks);
  // Keeping the low 32 bits makes the count wrap about every 13.26 hours (2^32 / 90000 s).
  return static_cast<std::uint32_t>(whole);
}

std::uint32_t media_clock_90khz(std::chrono::steady_clock::time_point clock_base) {
  return media_clock_90khz(clock_base, std::chrono::steady_clock::now());
}

}  // namespace zandrel::media
