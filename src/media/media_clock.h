#pragma once
// Placeholder until the media clock is built; its owner replaces the whole file.

#include <chrono>
#include <cstdint>

namespace zandrel::media {

std::uint32_t media_clock_90khz(std::chrono::steady_clock::time_point clock_base);

}  // namespace zandrel::media
