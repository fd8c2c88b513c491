/*
 * Runs request texts through the parser and compares the outcome with a table, covering accepted
 * requests, default arguments and each kind of refusal.
 */
#include "shell/command_request.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

// A row fills either command and args or error, and leaves the others null. The id is given in
// both kinds, as a refusal carries one too.
struct Case {
    const char* text;
    // Either the parsed request...
    const char* command;
    const char* args;  // as JSON text
    const char* id;    // as JSON text
    // ...or the refusal.
    const char* error;
};

TEST(CommandRequest, ParsesBothChannelsAlike) {
    // Text after the closing brace and a byte that is not valid UTF-8 both count as not JSON. The
    // rows with id 3 and [1] show that an id survives a bad command, whatever its JSON type.
    const Case cases[] = {
        {R"({"command": "get_always_on_top", "args": {"a": 1}})", "get_always_on_top", R"({"a":1})",
         "null", nullptr},
        {R"({"command": "get_always_on_top"})", "get_always_on_top", "{}", "null", nullptr},
        {R"({"command": "get_always_on_top", "args": null})", "get_always_on_top", "{}", "null",
         nullptr},
        {R"({"id": 7, "command": "x", "args": null})", "x", "{}", "7", nullptr},
        {R"({"id": "two", "command": "x"})", "x", "{}", R"("two")", nullptr},
        // Not objects: passed on, so the command's row refuses them in both channels.
        {R"({"command": "x", "args": [1]})", "x", "[1]", "null", nullptr},
        {R"({"command": "x", "args": "a"})", "x", R"("a")", "null", nullptr},
        {"not json", nullptr, nullptr, "null", "invalid command request: not JSON text"},
        {"", nullptr, nullptr, "null", "invalid command request: not JSON text"},
        {R"({"command": "x"} trailing)", nullptr, nullptr, "null",
         "invalid command request: not JSON text"},
        {"\"\xff\"", nullptr, nullptr, "null", "invalid command request: not JSON text"},
        {R"(["x", {}])", nullptr, nullptr, "null",
         R"(invalid command request: expected an object {"command", "args"})"},
        {"null", nullptr, nullptr, "null",
         R"(invalid command request: expected an object {"command", "args"})"},
        {R"({"id": 3, "args": {}})", nullptr, nullptr, "3",
         "invalid command request: `command` must be a string"},
        {R"({"id": [1], "command": 5})", nullptr, nullptr, "[1]",
         "invalid command request: `command` must be a string"},
        {R"({"command": null})", nullptr, nullptr, "null",
         "invalid command request: `command` must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_command_request(c.text);
        // A null error marks an accepted row. The branch must end with continue, because a refusal
        // row has no command or args to compare.
        if (c.error != nullptr) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message, c.error);
            EXPECT_EQ(parsed.error().id, json::parse(c.id));
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->command, c.command);
        // Comparing parsed values and not text keeps spacing out of the result: {"a": 1} equals
        // {"a":1}.
        EXPECT_EQ(parsed->args, json::parse(c.args));
        EXPECT_EQ(parsed->id, json::parse(c.id));
    }
}

}  // namespace
}  // namespace tavlo
