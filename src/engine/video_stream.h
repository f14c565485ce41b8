#pragma once
// Receive state of one remote video stream, keyed by (sender, stream byte).

#include <chrono>
#include <cstdint>
#include <optional>

#include "e2ee/frame_position.h"
#include "media/frame_assembly.h"

namespace zandrel::engine {

struct VideoStream {
  std::uint32_t sender = 0;
  std::uint8_t stream = 0;  // 1 screen, 2 camera
  // Frame id of the newest frame accepted: set once it opened in line or as a keyframe,
  // before its payload is parsed, its sender looked up and its picture decoded, any of
  // which may still keep it from being delivered.
  std::optional<std::uint32_t> last_completed;
  // Where that frame stood in the sender's sequence; set together with last_completed.
  std::optional<e2ee::FramePosition> last_position;
  std::chrono::steady_clock::time_point last_seen;  // when the last fragment arrived
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_request;
  media::PartialFrames frames;
  bool broken = true;  // waits for a keyframe
  // The frame given up most recently to bound memory: its later fragments are not stored
  // again, so a frame that lost part of itself cannot grow back and push others out.
  // Only that one is remembered; an earlier one given up may start to grow again.
  std::optional<std::uint32_t> abandoned;
};

}  // namespace zandrel::engine
