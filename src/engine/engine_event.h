/*
 * Defines EngineEvent as a tagged union of the engine's notifications toward Python: gateway
 * messages to send, connection changes, speaking state and received media. Each alternative is a
 * plain struct, and the constrained implicit constructor lets callers pass one directly, as in
 * EngineEvent::AudioIdle{}.
 */
#pragma once
// Notifications from the engine thread to Python, moved through the event channel.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/disconnect_reason.h"
#include "engine/gateway_message.h"
#include "media/encoded_video_frame.h"
#include "media/video_source.h"

namespace zandrel::engine {

struct EngineEvent {
  struct Send {
    GatewayMessage message;
  };
  struct Connected {
    std::uint64_t channel = 0;
  };
  struct Moved {
    std::uint64_t channel = 0;
    std::uint64_t to = 0;
  };
  struct Disconnected {
    // Empty when the failure came while the session recorded no channel, as end_voice_connection
    // can pass.
    std::optional<std::uint64_t> channel;
    DisconnectReason reason;
  };
  struct Speaking {
    std::uint64_t user = 0;
    bool speaking = false;
  };
  struct Audio {
    std::uint64_t user = 0;
    std::vector<float> pcm;
  };
  struct Opus {
    std::uint64_t user = 0;
    std::vector<std::uint8_t> data;
  };
  struct Video {
    std::uint64_t user = 0;
    media::VideoSource source = media::VideoSource::Screen;
    media::EncodedVideoFrame frame;
  };
  struct Image {
    std::uint64_t user = 0;
    media::VideoSource source = media::VideoSource::Screen;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> data;  // RGBA
  };
  struct KeyframeRequested {
    media::VideoSource source = media::VideoSource::Screen;
  };
  struct AudioIdle {};

  using Variant = std::variant<Send, Connected, Moved, Disconnected, Speaking, Audio, Opus, Video,
                               Image, KeyframeRequested, AudioIdle>;

  // Excludes EngineEvent itself, so copies and moves use the ordinary constructors instead of this
  // template.
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, EngineEvent>)
  EngineEvent(T&& event) : value(std::forward<T>(event)) {}  // NOLINT: implicit

  Variant value;
};

}  // namespace zandrel::engine
