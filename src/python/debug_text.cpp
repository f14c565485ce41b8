#include "python/debug_text.h"

#include <fmt/format.h>

namespace zandrel::python {
namespace {

// Decodes one code point from valid UTF-8 (Python gives us nothing else).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte sets the count of continuation bytes, e.g. "é" is C3 A9: extra 1, cp = 0xC3 &
  // 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b0 : b0 & (0x3F >> extra);
  ++i;
  // Stops at the end of the text as well, so a truncated sequence never reads past the view.
  for (; extra > 0 && i < text.size(); --extra, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return cp;
}

}  // namespace

std::string debug_quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t begin = i;
    const char32_t cp = next_code_point(utf8, i);
    switch (cp) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp)));
        } else {
          out.append(utf8.substr(begin, i - begin));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zandrel::python
