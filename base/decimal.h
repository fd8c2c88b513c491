#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavlo {

// An unsigned decimal with an optional leading "+" and nothing else around it (a length in a
// header, say). The error says what was wrong with the text.
std::expected<uint64_t, std::string> parse_unsigned_decimal(std::string_view text);

}  // namespace tavlo
