#pragma once
// Voice events of the chat gateway, read from their JSON text. Refused texts yield the
// exact message (and, for faults in the text itself, the position) that Python shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/json_reader.h"
#include "media/video_source.h"

namespace zandrel::engine {

struct VoiceEvent {
  struct Ready {
    std::uint64_t channel = 0;
    std::string sfu;
    std::vector<std::uint8_t> ticket;
    std::uint32_t participant = 0;
    bool create_group = false;
  };
  struct Rejected {
    std::uint64_t channel = 0;
    std::string reason;
  };
  struct AddMember {
    std::uint64_t channel = 0;
    std::uint64_t user = 0;
    std::vector<std::uint8_t> key_package;
  };
  struct RemoveMember {
    std::uint64_t channel = 0;
    std::uint64_t user = 0;
  };
  struct Commit {
    std::uint64_t channel = 0;
    std::uint64_t sender = 0;
    std::vector<std::uint8_t> commit;
  };
  struct Welcome {
    std::uint64_t channel = 0;
    std::vector<std::uint8_t> welcome;
  };
  struct CreateGroup {
    std::uint64_t channel = 0;
  };
  struct Removed {
    std::uint64_t channel = 0;
  };
  struct Moved {
    std::uint64_t channel = 0;
    std::uint64_t to = 0;
  };
  struct KeyframeRequest {
    std::uint64_t channel = 0;
    media::VideoSource source = media::VideoSource::Screen;
  };

  // Alternatives in the order of the kinds.
  using Variant = std::variant<Ready, Rejected, AddMember, RemoveMember, Commit, Welcome,
                               CreateGroup, Removed, Moved, KeyframeRequest>;

  VoiceEvent() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, VoiceEvent>)
  VoiceEvent(T&& event)  // NOLINT: implicit from any of the alternatives
      : value(std::forward<T>(event)) {}

  // The event's "kind" text, e.g. "add_member".
  [[nodiscard]] std::string_view kind() const;
  // The channel that every event concerns.
  [[nodiscard]] std::uint64_t channel() const;

  Variant value;
};

// Reads one event from the start of `text` and stops right after it, storing that offset
// in `end`. Errors of the JSON text carry a position; errors in the fields do not.
[[nodiscard]] JsonResult<VoiceEvent> deserialize_voice_event_prefix(std::string_view text,
                                                                    std::size_t& end);

// Fails with "trailing characters" unless only whitespace follows `end` in `text`.
[[nodiscard]] JsonResult<void> check_end_of_text(std::string_view text, std::size_t end);

// The whole read as a gateway event: one event, then nothing but whitespace.
[[nodiscard]] JsonResult<VoiceEvent> deserialize_voice_event(std::string_view text);

}  // namespace zandrel::engine
