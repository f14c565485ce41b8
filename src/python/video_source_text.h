#pragma once
// Python text to a local video source.

#include <Python.h>

#include <optional>
#include <string_view>

#include "media/video_source.h"

namespace zandrel::python {

// "screen" or "camera", exactly; anything else raises ValueError and returns nullopt.
[[nodiscard]] std::optional<media::VideoSource> parse_video_source(std::string_view text);

}  // namespace zandrel::python
