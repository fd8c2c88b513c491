#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavlo {
namespace {

// Every white-space character of the set, UTF-8 encoded.
const std::vector<std::string> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

TEST(UnicodeWhiteSpace, EveryCharacterOfTheSetIsTrimmedAtBothEndsAndKeptInside) {
    for (const std::string& ws : kWhiteSpace) {
        const std::string text = ws + ws + "a" + ws + "b" + ws;
        EXPECT_EQ(trim_unicode_white_space(text), "a" + ws + "b") << testing::PrintToString(ws);
        EXPECT_EQ(trim_unicode_white_space(ws), "") << testing::PrintToString(ws);
    }
}

TEST(UnicodeWhiteSpace, Table) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"", ""},
        {"x", "x"},
        {" \t\r\n x  y \r\n", "x  y"},
        {"\xC2\xA0\xE3\x80\x80report\xE2\x80\xA8\xC2\x85", "report"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        // Look-alikes that are not white space: zero-width space, U+200B; U+180E; U+FEFF.
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"x\xF0\x9F\x8E\xB5", "x\xF0\x9F\x8E\xB5"},
        {" \xC2\xA0 \xE3\x80\x80 ", ""},
        // Invalid bytes at either end stay, and stop the trimming on their side.
        {" \xFF x \xFE ", "\xFF x \xFE"},
        {"\x85 x \xA0", "\x85 x \xA0"},  // lone continuation bytes
        {" \xC2", "\xC2"},               // truncated lead byte
        {"\xE2\x80 x", "\xE2\x80 x"},    // truncated three-byte form
        {"x \xE2\x80", "x \xE2\x80"},
        {"\xC2 x", "\xC2 x"},                        // lead byte without its continuation
        {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},  // one continuation byte too many
        {"\xF0\xE2\x80\x80", "\xF0"},
        // Overlong forms spell white space but are not it.
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {"\xC1\x89x", "\xC1\x89x"},
        {"\xE0\x80\xA0x\xE0\x82\x85", "\xE0\x80\xA0x\xE0\x82\x85"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_white_space(c.text), c.expected) << testing::PrintToString(c.text);
    }
}

TEST(UnicodeWhiteSpace, NeverReadsOutsideTheText) {
    // Trimming a view into a larger buffer must not look at the bytes around it.
    const std::string buffer = "\xE2\x80\x80\xE2\x80\x80";
    const std::string_view inner = std::string_view(buffer).substr(1, 4);
    EXPECT_EQ(trim_unicode_white_space(inner), inner);
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        const std::string_view out = trim_unicode_white_space(one);
        EXPECT_EQ(out.empty(), is_unicode_white_space(static_cast<char32_t>(b)) && b < 0x80) << b;
    }
}

TEST(AsciiLower, LowersAsciiLettersOnly) {
    EXPECT_EQ(ascii_lower("Content-Length: 12"), "content-length: 12");
    EXPECT_EQ(ascii_lower("WAV\xC3\x89@[`{"), "wav\xC3\x89@[`{");
    EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace tavlo
