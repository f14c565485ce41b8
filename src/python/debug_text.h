#pragma once
// Quotes a text for error messages: double quotes around it, with quotes, backslashes and
// control characters escaped.

#include <string>
#include <string_view>

namespace zandrel::python {

[[nodiscard]] std::string debug_quoted(std::string_view utf8);

}  // namespace zandrel::python
