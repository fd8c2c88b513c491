/*
 * Parses a whole text as an unsigned 64-bit decimal, digit by digit, stopping at the first
 * character it cannot accept.
 */
#include "base/decimal.h"

namespace tavlo {

std::expected<uint64_t, std::string> parse_unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, which would wrap: after 1844674407370955161 a 5 still fits, a
        // 6 does not.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::unexpected(std::string("number too large to fit in target type"));
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tavlo
