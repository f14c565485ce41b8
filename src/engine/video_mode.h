#pragma once
// How received video is handed to Python.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zandrel::engine {

enum class VideoMode : std::uint8_t { Encoded, Rgba, Off };

inline constexpr std::optional<VideoMode> parse_video_mode(std::string_view text) {
  if (text == "encoded") return VideoMode::Encoded;
  if (text == "rgba") return VideoMode::Rgba;
  if (text == "off") return VideoMode::Off;
  return std::nullopt;
}

}  // namespace zandrel::engine
