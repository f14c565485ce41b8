/*
 * Defines EngineCommand as a tagged union of the requests the engine loop acts on; each
 * alternative is a plain struct with default field values. The constrained implicit constructor
 * lets an alternative such as EngineCommand::Leave{} be passed wherever an EngineCommand is
 * expected.
 */
#pragma once
// Requests from the Python binding to the engine thread, moved through the command channel.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/voice_event.h"
#include "media/encoded_video_frame.h"
#include "media/video_source.h"

namespace zandrel::engine {

struct EngineCommand {
  struct HandleEvent {
    VoiceEvent event;
  };
  struct Join {
    std::uint64_t channel = 0;
    bool muted = false;
    bool deafened = false;
  };
  struct Leave {};
  struct SetState {
    bool muted = false;
    bool deafened = false;
  };
  struct SetVideo {
    bool screen = false;
    bool camera = false;
  };
  struct Watch {
    std::uint64_t user = 0;
    media::VideoSource source = media::VideoSource::Screen;
    bool watching = false;
  };
  struct PushAudio {
    std::vector<float> pcm;
  };
  struct PushOpus {
    std::vector<std::uint8_t> frame;
  };
  struct ClearAudio {};
  struct PushVideo {
    media::VideoSource source = media::VideoSource::Screen;
    media::EncodedVideoFrame frame;
  };
  struct PushImage {
    media::VideoSource source = media::VideoSource::Screen;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
  };
  // engine_main stops on this before dispatch; handle_command never sees it.
  struct Shutdown {};

  using Variant = std::variant<HandleEvent, Join, Leave, SetState, SetVideo, Watch, PushAudio,
                               PushOpus, ClearAudio, PushVideo, PushImage, Shutdown>;

  // The requires clause keeps this template from matching EngineCommand itself, which would
  // otherwise beat the copy and move constructors for non-const arguments.
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, EngineCommand>)
  EngineCommand(T&& command) : value(std::forward<T>(command)) {}  // NOLINT: implicit

  Variant value;
};

}  // namespace zandrel::engine
