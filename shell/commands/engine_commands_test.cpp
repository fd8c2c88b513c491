/*
 * Tests the engine commands through the dispatcher against a fake engine whose behaviour is chosen
 * by a short script string. The engine numbers itself in its replies, which lets the tests tell a
 * reused process from a restarted one. Covered are the shape of a run result, recovery from a
 * thrown exception, and cancelling from another job.
 */
#include "shell/commands/engine_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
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
    // Keys are collected in iteration order, so the comparison fixes the order of the fields as
    // well as their names.
    std::vector<std::string> keys;
    for (const auto& [key, _] : run->items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"outcome", "stdout", "result", "traceback", "actions",
                                        "duration_ms", "render_wav_path", "render_preview_base64",
                                        "render_mime_type", "render_seconds"}));
    EXPECT_EQ((*run)["stdout"], "engine 1 ran: x");
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_get_manual", json::object()),
              json("manual of engine 1"));
    EXPECT_FALSE(dispatch_and_wait(dispatcher, "mcp_execute_run", json::object()))
        << "code is required";
}

TEST(EngineCommands, AbnormalFailureGetsThePrefixAndTheNextCallStartsAfresh) {
    TempDir state;
    // The count is held through a shared pointer, so copies of the starter still count together.
    auto starts = std::make_shared<int>(0);
    auto throwing_once = [starts](const CommandSpec& spec, const std::filesystem::path& root,
                                  const StopSignal* stop)
        -> std::expected<std::unique_ptr<ActiveMcpProcess>, std::string> {
        // Only the first start throws, which stands for a failure outside the expected error
        // results. The second call goes to the real starter.
        if (++*starts == 1) throw std::runtime_error("engine starter exploded");
        return spawn_and_handshake(spec, root, stop);
    };
    auto registry = std::make_shared<CommandRegistry>();
    register_engine_commands(
        *registry, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "ok"),
                                                state / "kernel", throwing_once));
    Dispatcher dispatcher(registry);
    // The exception's text must arrive as an ordinary command error behind the command's failure
    // prefix.
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_execute_run", {{"code", "x"}}),
              std::unexpected(std::string("MCP run task failed: engine starter exploded")));
    auto run = dispatch_and_wait(dispatcher, "mcp_execute_run", {{"code", "x"}});
    ASSERT_TRUE(run) << run.error();
    // Still engine 1, because the first attempt threw before any process was started.
    EXPECT_EQ((*run)["stdout"], "engine 1 ran: x");
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_get_manual", json::object()),
              json("manual of engine 1"));
}

TEST(EngineCommands, CancelStopsTheRunInFlightWithoutWaitingForTheLock) {
    TempDir state;
    auto registry = std::make_shared<CommandRegistry>();
    // The first engine hangs on its run and the second one answers normally.
    register_engine_commands(
        *registry, std::make_shared<McpManager>(testing::fake_engine_spec(state.path(), "hang,ok"),
                                                state / "kernel"));
    Dispatcher dispatcher(registry);
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_cancel_run", json::object()), json(nullptr))
        << "nothing in flight";
    // The run is dispatched without waiting, so this thread stays free to cancel it. The callback
    // shares ownership of the promise and keeps it alive until the result is set.
    auto run = std::make_shared<std::promise<CommandResult>>();
    auto run_result = run->get_future();
    dispatcher.dispatch("mcp_execute_run", {{"code", "x"}},
                        [run](CommandResult r) { run->set_value(std::move(r)); });
    // Waits until the engine has logged the tool call; a cancel sent earlier might find nothing in
    // flight and leave the run hanging.
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& e : testing::read_json_lines(state / "log")) {
            if (e.value("method", "") == "tools/call") return true;
        }
        return false;
    }));
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_cancel_run", json::object()), json(nullptr));
    // A stopped run ends as a plain error, so its text carries no failure prefix, unlike the
    // thrown exception above.
    EXPECT_EQ(run_result.get(), std::unexpected(std::string("Run stopped.")));
    // Engine 2 answers, which shows that the cancelled process was given up and the next call
    // started another.
    EXPECT_EQ(dispatch_and_wait(dispatcher, "mcp_get_manual", json::object()),
              json("manual of engine 2"));
}

}  // namespace
}  // namespace tavlo
