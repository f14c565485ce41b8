#pragma once
// The 90 kHz media clock: time since the session was made, wrapping every 2^32 ticks.

#include <chrono>
#include <cstdint>

namespace zandrel::media {

// Ticks of 90 kHz from clock_base to now; 0 when now is earlier than clock_base.
[[nodiscard]] std::uint32_t media_clock_90khz(std::chrono::steady_clock::time_point clock_base,
                                              std::chrono::steady_clock::time_point now);

// The same, read at the current instant.
[[nodiscard]] std::uint32_t media_clock_90khz(std::chrono::steady_clock::time_point clock_base);

}  // namespace zandrel::media
