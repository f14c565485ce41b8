/*
 * Each event is turned into text by visiting its variant, and a branch is chosen at compile time
 * for each alternative type. Only sends, connects, moves, keyframe requests and disconnects get
 * their fields written out; every other kind becomes "other", so sequences compare only on those
 * five.
 */
#pragma once
// Test helper: one line per engine event, for comparing whole event sequences.

#include <string>
#include <type_traits>
#include <variant>

#include "engine/engine_event.h"
#include "engine/gateway_message.h"
#include "media/media_packet.h"

namespace zandrel::test {

inline std::string describe(const engine::EngineEvent& event) {
  using engine::EngineEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, EngineEvent::Send>) {
          return "send " + engine::gateway_message_to_json(e.message);
        } else if constexpr (std::is_same_v<T, EngineEvent::Connected>) {
          return "connected " + std::to_string(e.channel);
        } else if constexpr (std::is_same_v<T, EngineEvent::Moved>) {
          return "moved " + std::to_string(e.channel) + " " + std::to_string(e.to);
        } else if constexpr (std::is_same_v<T, EngineEvent::KeyframeRequested>) {
          // Any source other than Screen prints as camera.
          return std::string("keyframe_requested ") +
                 (e.source == media::VideoSource::Screen ? "screen" : "camera");
        } else if constexpr (std::is_same_v<T, EngineEvent::Disconnected>) {
          // A missing channel prints as "none". The detail is appended after a space only when the
          // reason has one.
          const auto* detail = e.reason.detail();
          return "disconnected " + (e.channel ? std::to_string(*e.channel) : "none") + " " +
                 std::string(e.reason.text()) + (detail ? " " + *detail : "");
        } else {
          // Media and speaking events collapse to one word, so their payloads never affect a
          // comparison.
          return "other";
        }
      },
      event.value);
}

}  // namespace zandrel::test
