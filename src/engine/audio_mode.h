#pragma once
// How received audio is handed to Python.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zandrel::engine {

enum class AudioMode : std::uint8_t { Pcm, Opus, Off };

inline constexpr std::optional<AudioMode> parse_audio_mode(std::string_view text) {
  if (text == "pcm") return AudioMode::Pcm;
  if (text == "opus") return AudioMode::Opus;
  if (text == "off") return AudioMode::Off;
  return std::nullopt;
}

}  // namespace zandrel::engine
