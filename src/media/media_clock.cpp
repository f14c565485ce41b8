#include "media/media_clock.h"

namespace zandrel::media {

std::uint32_t media_clock_90khz(std::chrono::steady_clock::time_point) { return 0; }

}  // namespace zandrel::media
