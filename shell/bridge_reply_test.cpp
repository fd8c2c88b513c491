/*
 * Checks both halves of the reply with a limit of 16 bytes instead of the default: which members
 * are taken out and in what order, and the exact JSON text left behind.
 */
#include "shell/bridge_reply.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(BridgeReply, TakesOutTopLevelStringsFromTheLimitUp) {
    const std::string long_text(16, 'A');
    // With the limit at 16, "base64" has exactly 16 characters and "preview" 17, so both leave;
    // the same text inside "nested" stays because only the top level is searched.
    const json result = {{"name", "a.wav"},
                         {"base64", long_text},
                         {"size_bytes", 12},
                         {"nested", {{"base64", long_text}}},
                         {"preview", long_text + "B"}};
    const auto reply = make_bridge_reply(result, 16);
    EXPECT_EQ(reply.json_text,
              R"({"name":"a.wav","size_bytes":12,"nested":{"base64":")" + long_text + R"("}})");
    ASSERT_EQ(reply.long_strings.size(), 2u);
    EXPECT_EQ(reply.long_strings[0], (std::pair<std::string, std::string>{"base64", long_text}));
    EXPECT_EQ(reply.long_strings[1],
              (std::pair<std::string, std::string>{"preview", long_text + "B"}));
}

TEST(BridgeReply, LeavesEverythingElseInTheJson) {
    struct Case {
        json result;
        std::string text;
    };
    // The accented value is 22 bytes, over the limit, but its last two are not ASCII, so it stays;
    // the 40-character string stays because its container is an array.
    const Case cases[] = {
        {json("a long string that is the whole result"),
         R"("a long string that is the whole result")"},
        {json::array({std::string(40, 'x')}), "[\"" + std::string(40, 'x') + "\"]"},
        {json{{"short", "abc"}}, R"({"short":"abc"})"},
        {json{{"accented", std::string(20, 'a') + "\xC3\xA9"}},
         R"({"accented":")" + std::string(20, 'a') + "\xC3\xA9\"}"},
        {json(nullptr), "null"},
        // Invalid UTF-8 in a short string is replaced, as everywhere a reply is written.
        {json{{"bad", std::string("\xff")}}, "{\"bad\":\"\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) {
        const auto reply = make_bridge_reply(c.result, 16);
        EXPECT_EQ(reply.json_text, c.text);
        EXPECT_TRUE(reply.long_strings.empty());
    }
}

}  // namespace
}  // namespace tavlo
