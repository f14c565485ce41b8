/*
 * Wraps text in double quotes for debug output, decoding it one UTF-8 code point at a time. Each
 * decoded code point is either escaped or copied back as its original bytes, and each invalid byte
 * becomes one U+FFFD.
 */
#include "common/debug_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "common/utf8.h"

namespace zandrel {
namespace {

// True for C0 controls and DEL (below U+0020, and U+007F) and for the C1 range U+0080..U+009F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  // Two extra bytes for the quotes; escapes and replacements may still make the string grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    const auto cp = next_utf8_code_point(text, i);
    // The decoder has already moved `i` past the bad byte, so the loop goes on with the next one.
    if (!cp) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      continue;
    }
    switch (*cp) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\n': out.append("\\n"); break;
      case U'\r': out.append("\\r"); break;
      case U'\t': out.append("\\t"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (is_control(*cp)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp)));
        } else {
          // Copies the original bytes, which are already valid UTF-8.
          out.append(text.substr(begin, i - begin));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zandrel
