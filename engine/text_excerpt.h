#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlo {

// Most bytes of engine input that a message quotes: enough to recognise the input, never
// enough to turn a runaway line into a runaway message.
inline constexpr size_t kMaxQuotedBytes = 240;

// The longest prefix of valid UTF-8 `text` that has at most `max_bytes` bytes and does not
// split a character.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// `bytes` as text for a message (invalid UTF-8 replaced by U+FFFD); when longer than
// `max_bytes`, its start followed by "…[N bytes in all]".
std::string excerpt(std::string_view bytes, size_t max_bytes = kMaxQuotedBytes);

}  // namespace tavlo
