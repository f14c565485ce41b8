#pragma once
// Receive state of one remote video stream, keyed by (sender, stream byte).

#include <chrono>
#include <cstdint>
#include <optional>

#include "media/frame_assembly.h"

namespace zandrel::engine {

struct VideoStream {
  std::uint32_t sender = 0;
  std::uint8_t stream = 0;  // 1 screen, 2 camera
  std::optional<std::uint32_t> last_completed;  // last frame decrypted successfully
  std::chrono::steady_clock::time_point last_seen;  // last accepted fragment
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_request;
  media::PartialFrames frames;
  bool broken = true;  // waits for a keyframe
};

}  // namespace zandrel::engine
