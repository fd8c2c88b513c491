/*
 * Drives choose_folder through the full registry and a Dispatcher, with a lambda in place of the
 * system's chooser. Each case pairs the chooser's answer with the exact command result, so the
 * error prefix must appear once, not twice.
 */
#include "shell/folder_chooser_command.h"

#include <gtest/gtest.h>

#include "engine/mcp_manager.h"
#include "shell/commands.h"
#include "shell/shell_test_support.h"

namespace tavlo {
namespace {

using testing::dispatch_and_wait;
using Answer = std::expected<std::optional<std::string>, std::string>;

// The chooser replaced at its seam: what the producer picked, a cancel, or a failure.
TEST(FolderChooserCommand, ReturnsThePathNullOrTheChoosersError) {
    struct Case {
        Answer answer;
        CommandResult expected;
    } cases[] = {
        {std::optional<std::string>("/home/ada/Drum Kits"), json("/home/ada/Drum Kits")},
        {std::optional<std::string>(std::nullopt), json(nullptr)},
        {std::unexpected(std::string("cannot open the display")),
         std::unexpected(std::string("Folder chooser failed: cannot open the display"))},
        // A name that is not UTF-8 still reaches the page as text.
        {std::optional<std::string>("/kits/\xff"), json("/kits/\xEF\xBF\xBD")},
    };
    for (const auto& c : cases) {
        // Counts the calls, because a chooser asked twice would show the producer a second dialog
        // for one command.
        int calls = 0;
        ShellServices services{.choose_folder = [&]() -> Answer {
            ++calls;
            // The answer is captured by reference, which holds because dispatch_and_wait returns
            // before the case goes out of scope.
            return c.answer;
        }};
        Dispatcher dispatcher(build_registry(services));
        EXPECT_EQ(dispatch_and_wait(dispatcher, "choose_folder", json::object()), c.expected);
        EXPECT_EQ(calls, 1);
    }
}

TEST(FolderChooserCommand, WithoutAChooserItSaysSo) {
    // Only mcp is set here, so the command is still registered but has no chooser to call.
    Dispatcher dispatcher(build_registry({.mcp = std::make_shared<McpManager>()}));
    EXPECT_EQ(
        dispatch_and_wait(dispatcher, "choose_folder", json::object()),
        CommandResult(std::unexpected(std::string("Folder chooser failed: no chooser here"))));
}

}  // namespace
}  // namespace tavlo
