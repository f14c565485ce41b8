#pragma once
// The two local video sources. The index is the order of the enum; on the wire the
// `stream` byte is the index plus 1.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zandrel::media {

enum class VideoSource : std::uint8_t { Screen = 0, Camera = 1 };

inline constexpr std::string_view video_source_text(VideoSource source) {
  return source == VideoSource::Screen ? "screen" : "camera";
}

inline constexpr std::uint8_t video_source_stream(VideoSource source) {
  return static_cast<std::uint8_t>(source) + 1;
}

// The source named by its text form ("screen" or "camera"), or nothing for any other text.
inline constexpr std::optional<VideoSource> video_source_from_text(std::string_view text) {
  if (text == "screen") return VideoSource::Screen;
  if (text == "camera") return VideoSource::Camera;
  return std::nullopt;
}

// The source named by a wire `stream` byte, or nothing for any byte other than 1 or 2.
inline constexpr std::optional<VideoSource> video_source_from_stream(std::uint8_t stream) {
  if (stream == 1) return VideoSource::Screen;
  if (stream == 2) return VideoSource::Camera;
  return std::nullopt;
}

}  // namespace zandrel::media
