#pragma once
// One encoded video frame as pushed by Python, produced by the H.264 encoder and delivered
// in "video" events.

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::media {

struct EncodedVideoFrame {
  std::string codec;
  std::vector<std::uint8_t> data;
  std::uint32_t timestamp = 0;  // 90 kHz media clock
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool keyframe = false;
};

}  // namespace zandrel::media
