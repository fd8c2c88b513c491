/*
 * Checks the parser against a table of texts, comparing whole results, so the wording of an error
 * counts as much as a value.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavlo {
namespace {

TEST(ParseUnsignedDecimal, ReadsDigitsAndNamesWhatIsWrong) {
    struct Case {
        std::string_view text;
        std::expected<uint64_t, std::string> parsed;
    };
    // std::unexpect builds the error side directly, so failures can share a table column with
    // plain numbers.
    const auto error = [](const char* text) {
        return std::expected<uint64_t, std::string>(std::unexpect, text);
    };
    // The texts ending in 615 and 616 sit on either side of the 64-bit maximum, pinning the
    // overflow test to the exact digit.
    const std::vector<Case> cases = {
        {"0", 0},
        {"+42", 42},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", error("number too large to fit in target type")},
        {"99999999999999999999", error("number too large to fit in target type")},
        {"", error("cannot parse integer from empty string")},
        {"+", error("cannot parse integer from empty string")},
        {"-1", error("invalid digit found in string")},
        {"++1", error("invalid digit found in string")},
        {" 1", error("invalid digit found in string")},
        {"1 ", error("invalid digit found in string")},
        {"0x10", error("invalid digit found in string")},
        {"1\xd9\xa3", error("invalid digit found in string")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text), c.parsed) << c.text;
}

}  // namespace
}  // namespace tavlo
