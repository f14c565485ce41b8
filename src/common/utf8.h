#pragma once
// Reading UTF-8 one code point at a time.

#include <cstddef>
#include <optional>
#include <string_view>

namespace zandrel {

// The code point that starts at `i`, moving `i` past it. A byte that starts no valid
// sequence (cut off, overlong, a surrogate or beyond U+10FFFF) gives nullopt and moves `i`
// past that one byte. `i` must be below `text.size()`.
[[nodiscard]] std::optional<char32_t> next_utf8_code_point(std::string_view text, std::size_t& i);

}  // namespace zandrel
