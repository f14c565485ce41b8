#pragma once
// Messages the engine asks the application to forward to the gateway, and their JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "media/video_source.h"

namespace zandrel::engine {

struct CommitWelcome {
  std::uint64_t user = 0;
  std::vector<std::uint8_t> welcome;
};

struct GatewayMessage {
  struct JoinVoice {
    std::uint64_t channel = 0;
    bool self_muted = false;
    bool self_deafened = false;
  };
  struct LeaveVoice {};
  struct UpdateVoiceState {
    bool self_muted = false;
    bool self_deafened = false;
    bool self_stream = false;
    bool self_video = false;
  };
  struct WatchVideo {
    std::uint64_t user = 0;
    media::VideoSource source = media::VideoSource::Screen;
    bool watching = false;
  };
  struct VoiceKeyPackage {
    std::uint64_t channel = 0;
    std::vector<std::uint8_t> key_package;
  };
  struct VoiceCommit {
    std::uint64_t channel = 0;
    std::vector<std::uint8_t> commit;
    std::optional<CommitWelcome> welcome;
  };

  using Variant = std::variant<JoinVoice, LeaveVoice, UpdateVoiceState, WatchVideo,
                               VoiceKeyPackage, VoiceCommit>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, GatewayMessage>)
  GatewayMessage(T&& message) : value(std::forward<T>(message)) {}  // NOLINT: implicit

  Variant value;
};

// The compact JSON text of one message: "op" first, then "d" (absent for leave_voice).
[[nodiscard]] std::string gateway_message_to_json(const GatewayMessage& message);

}  // namespace zandrel::engine
