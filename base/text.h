#pragma once

#include <string>
#include <string_view>

namespace tavlo {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// UTF-8 text without the white space at either end. Only well-formed (shortest-form) sequences
// count as white space; bytes that do not decode stop the trimming on their side.
std::string_view trim_unicode_white_space(std::string_view text);

// ASCII letters lower-cased; every other byte kept as it is.
std::string ascii_lower(std::string_view text);

}  // namespace tavlo
