/*
 * Checks which part of a tool's printed text is picked as its report: the last line wrapped in
 * braces, or in brackets too when arrays are accepted, and otherwise the whole text, trimmed.
 */
#include "environment/companion_tool.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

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
