/*
 * Checks the engine commands as a page would call them: register_engine_commands fills a registry,
 * a Dispatcher runs commands from it, and the replies are compared with fixed values. The
 * McpManager behind the commands runs the fake engine or, in the second test, a starter that
 * throws. Both commands share that one manager, so a call's outcome depends on the calls before it
 * and the order of the expectations matters.
 */
#include "engine/engine_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/engine_test_support.h"
#include "engine/mcp_manager.h"
#include "shell/shell_test_support.h"

namespace tavlo {
namespace {

using testing::dispatch_and_wait;
using testing::TempDir;

TEST(EngineCommands, RunResultReachesThePageInItsFixedForm) {
    TempDir state;
    auto registry = std::make_shared<CommandRegistry>();
    register_engine_commands(
        *registry, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "ok"),
                                                state / "kernel"));
    Dispatcher dispatcher(registry);
    auto run = dispatch_and_wait(dispatcher, "mcp_execute_run", {{"code", "x"}});
    ASSERT_TRUE(run) << run.error();
    std::vector<std::string> keys;
    for (const auto& [key, _] : run->items()) keys.push_back(key);
    // Comparing vectors makes the order of the fields part of the check, not just their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "stdout", "result", "traceback", "actions",
                                              "duration_ms", "render_wav_path",
                                              "render_preview_base64", "render_mime_type"}));
    EXPECT_EQ((*run)["stdout"], "engine 1 ran: x");
    // Still engine 1: the process that served the run also answers for the manual.
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_get_manual", json::object()),
              json("manual of engine 1"));
    EXPECT_FALSE(dispatch_and_wait(dispatcher, "mcp_execute_run", json::object()))
        << "code is required";
}

TEST(EngineCommands, AbnormalFailureGetsThePrefixThenThePoisonedLock) {
    TempDir state;
    // Throws where an ordinary failure to start would return an error.
    auto throwing = [](const CommandSpec&, const std::filesystem::path&)
        -> std::expected<std::unique_ptr<ActiveMcpProcess>, std::string> {
        throw std::runtime_error("engine starter exploded");
    };
    auto registry = std::make_shared<CommandRegistry>();
    register_engine_commands(
        *registry, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "ok"),
                                                state / "kernel", throwing));
    Dispatcher dispatcher(registry);
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_execute_run", {{"code", "x"}}),
              std::unexpected(std::string("MCP run task failed: engine starter exploded")));
    // The exception left the manager unusable: from the second call on, both commands give this
    // error and the starter's text no longer appears.
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_execute_run", {{"code", "x"}}),
              std::unexpected(std::string("MCP client mutex poisoned")));
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_get_manual", json::object()),
              std::unexpected(std::string("MCP client mutex poisoned")));

    // The manual's own prefix shows on a manager's first failure, so this part needs a manager
    // that has not failed yet.
    auto registry2 = std::make_shared<CommandRegistry>();
    register_engine_commands(
        *registry2, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "ok"),
                                                 state / "kernel", throwing));
    Dispatcher dispatcher2(registry2);
    EXPECT_EQ(dispatch_and_wait(dispatcher2, "mcp_get_manual", json::object()),
              std::unexpected(std::string("MCP manual task failed: engine starter exploded")));
}

}  // namespace
}  // namespace tavlo
