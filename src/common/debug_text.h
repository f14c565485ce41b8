#pragma once
// Text in the quoted, escaped form that debug output and error messages use.

#include <string>
#include <string_view>

namespace zandrel {

// `text` between double quotes; double quotes, backslashes and control characters
// (U+0000..U+001F, U+007F..U+009F) are written as backslash escapes (\n, \r, \t, \0 or
// \u{hex}). Bytes that are not valid UTF-8 become U+FFFD, so the result always is.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace zandrel
