#pragma once
// Text in the quoted, escaped form that debug output and error messages use.

#include <string>
#include <string_view>

namespace zandrel {

// `text` between double quotes; double quotes, backslashes and control characters are
// written as backslash escapes (\n, \r, \t, \0 or \u{hex}). Other bytes are kept as they are.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace zandrel
