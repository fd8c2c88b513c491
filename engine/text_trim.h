#pragma once

#include <string_view>

namespace tavlo {

// Strips Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text. Bytes that do not
// decode stop the trimming on their side.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tavlo
