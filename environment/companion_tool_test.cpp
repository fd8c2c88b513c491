#include "environment/companion_tool.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(CompanionToolReport, TrimsUnicodeWhitespace) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {" \t\r\n x y \r\n", "x y"},
        {"\xC2\xA0\xE3\x80\x80report\xE2\x80\xA8\xC2\x85", "report"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},  // a zero-width space is not whitespace
        {"x\xF0\x9F\x8E\xB5", "x\xF0\x9F\x8E\xB5"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.text), c.expected) << c.text;
}

TEST(CompanionToolReport, PicksTheLastWrappedLine) {
    struct Case {
        std::string text;
        bool arrays;
        std::string expected;
    } cases[] = {
        {"a\n {\"x\":1} \r\nb\n", false, "{\"x\":1}"},
        {"{\"first\":1}\n{\"last\":2}\nlog", false, "{\"last\":2}"},
        {"{\"o\":1}\n[1]\n", false, "{\"o\":1}"},
        {"{\"o\":1}\n[1]\n", true, "[1]"},
        {"{\n\"a\": 1\n}\n", false, "{\n\"a\": 1\n}"},
        {"  42  ", true, "42"},
        {"{", false, "{"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_report_candidate(c.text, c.arrays), c.expected) << c.text;
}

}  // namespace
}  // namespace tavlo
