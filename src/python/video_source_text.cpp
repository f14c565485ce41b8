#include "python/video_source_text.h"

#include <fmt/format.h>

#include "python/debug_text.h"

namespace zandrel::python {

std::optional<media::VideoSource> parse_video_source(std::string_view text) {
  if (text == "screen") return media::VideoSource::Screen;
  if (text == "camera") return media::VideoSource::Camera;
  PyErr_SetString(PyExc_ValueError,
                  fmt::format("unbekannte Videoquelle {} (screen oder camera)", debug_quoted(text))
                      .c_str());
  return std::nullopt;
}

}  // namespace zandrel::python
