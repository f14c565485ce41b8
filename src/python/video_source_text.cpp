/*
 * Parses a video source name, raising ValueError with the quoted text and the accepted names when
 * the name is unknown.
 */
#include "python/video_source_text.h"

#include <fmt/format.h>

#include "common/debug_text.h"
#include "python/exception_text.h"

namespace zandrel::python {

std::optional<media::VideoSource> parse_video_source(std::string_view text) {
  if (auto source = media::video_source_from_text(text)) return source;
  raise_text(PyExc_ValueError,
             fmt::format("unbekannte Videoquelle {} (screen oder camera)", debug_quoted(text)));
  return std::nullopt;
}

}  // namespace zandrel::python
