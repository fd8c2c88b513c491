#include "engine/engine_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "engine/engine_test_support.h"
#include "engine/mcp_manager.h"

namespace tavlo {
namespace {

using testing::TempDir;

CommandResult call(Dispatcher& dispatcher, std::string_view name, const json& args) {
    std::promise<CommandResult> done;
    auto result = done.get_future();
    dispatcher.dispatch(name, args, [&](CommandResult r) { done.set_value(std::move(r)); });
    return result.get();
}

TEST(EngineCommands, RunResultReachesThePageInItsFixedForm) {
    TempDir state;
    auto registry = std::make_shared<CommandRegistry>();
    register_engine_commands(
        *registry, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "ok"),
                                                state / "kernel"));
    Dispatcher dispatcher(registry);
    auto run = call(dispatcher, "mcp_execute_run", {{"code", "x"}});
    ASSERT_TRUE(run) << run.error();
    std::vector<std::string> keys;
    for (const auto& [key, _] : run->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "stdout", "result", "traceback", "actions",
                                              "duration_ms", "render_wav_path",
                                              "render_preview_base64", "render_mime_type"}));
    EXPECT_EQ((*run)["stdout"], "engine 1 ran: x");
    EXPECT_EQ(call(dispatcher, "mcp_get_manual", json::object()), json("manual of engine 1"));
    EXPECT_FALSE(call(dispatcher, "mcp_execute_run", json::object())) << "code is required";
}

TEST(EngineCommands, AbnormalFailureGetsThePrefixThenThePoisonedLock) {
    TempDir state;
    auto throwing = [](const CommandSpec&, const std::filesystem::path&)
        -> std::expected<std::unique_ptr<ActiveMcpProcess>, std::string> {
        throw std::runtime_error("engine starter exploded");
    };
    auto registry = std::make_shared<CommandRegistry>();
    register_engine_commands(
        *registry, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "ok"),
                                                state / "kernel", throwing));
    Dispatcher dispatcher(registry);
    EXPECT_EQ(call(dispatcher, "mcp_execute_run", {{"code", "x"}}),
              std::unexpected(std::string("MCP run task failed: engine starter exploded")));
    EXPECT_EQ(call(dispatcher, "mcp_execute_run", {{"code", "x"}}),
              std::unexpected(std::string("MCP client mutex poisoned")));
    EXPECT_EQ(call(dispatcher, "mcp_get_manual", json::object()),
              std::unexpected(std::string("MCP client mutex poisoned")));

    auto registry2 = std::make_shared<CommandRegistry>();
    register_engine_commands(
        *registry2, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "ok"),
                                                 state / "kernel", throwing));
    Dispatcher dispatcher2(registry2);
    EXPECT_EQ(call(dispatcher2, "mcp_get_manual", json::object()),
              std::unexpected(std::string("MCP manual task failed: engine starter exploded")));
}

}  // namespace
}  // namespace tavlo
