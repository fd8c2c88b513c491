/*
 * Exercises the manager mainly with fake engines run as child processes, and checks when it
 * starts, reuses, replaces and stops them. A plan lists one mode per start, separated by commas;
 * the last mode also serves later starts. The engines append what they see to a shared JSON log,
 * so a test can judge both what a call returned and which engine received which message. Tests
 * that stop an operation run it on a second thread and wait for a log entry first, since a stop
 * that comes too early finds nothing in flight.
 */
#include "engine/mcp_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <tuple>

#include "base/scoped_env.h"
#include "engine/engine_test_support.h"

namespace tavlo {
namespace {

using nlohmann::json;
using testing::TempDir;

// (start, method, id) of every message the fake engines received, in order.
using Received = std::vector<std::tuple<int, std::string, json>>;

// Member order matters: `kernel` and `manager` are built from `state`, and destruction runs
// backwards, so the manager ends its engine before `state` goes.
struct FakeEngines {
    TempDir state;
    std::filesystem::path kernel = state / "kernel";
    McpManager manager;

    explicit FakeEngines(const std::string& plan)
        : manager(testing::fake_engine_spec(state.path(), plan), kernel) {}

    // Reads the log afresh on each call, so a polling caller sees entries that the engines add
    // meanwhile.
    std::vector<json> log() const { return testing::read_json_lines(state / "log"); }
    Received received() const {
        Received out;
        for (const auto& e : log()) {
            // Indexing a const json object with an absent key is undefined, so each logged message
            // needs an id entry; a notification has null there.
            if (e.contains("method"))
                out.emplace_back(e["start"].get<int>(), e["method"].get<std::string>(), e["id"]);
        }
        return out;
    }
    int starts() const {
        int n = 0;
        // An engine logs its pid when it starts, so this also counts a start whose handshake then
        // fails.
        for (const auto& e : log()) n += e.contains("pid") ? 1 : 0;
        return n;
    }
    // Code in the order the engines ran it, across all starts; a run that was executed twice shows
    // up twice.
    std::vector<std::string> executed() const {
        std::vector<std::string> out;
        for (const auto& e : log()) {
            if (e.contains("executed")) out.push_back(e["executed"].get<std::string>());
        }
        return out;
    }
    bool has_received(int start, const std::string& method) const {
        for (const auto& e : log()) {
            // `value` gives an empty string for entries without a method, such as the start entry,
            // so these do not match.
            if (e["start"] == start && e.value("method", "") == method) return true;
        }
        return false;
    }
    pid_t pid_of(int start) const {
        for (const auto& e : log()) {
            if (e["start"] == start && e.contains("pid")) return e["pid"].get<pid_t>();
        }
        return -1;
    }
    // The helper the first engine started (the "helper" modes), once it is logged; -1 when
    // none shows up.
    pid_t wait_for_helper() const {
        pid_t helper = -1;
        // Each poll reads the log again; on a time-out `helper` keeps its -1, which the callers
        // assert against.
        testing::wait_until([&] {
            for (const auto& e : log()) {
                if (e.contains("helper")) helper = e["helper"].get<pid_t>();
            }
            return helper > 0;
        });
        return helper;
    }
    bool wait_engine_and_helper_gone(pid_t helper) const {
        return testing::wait_until([&] {
            return testing::process_has_exited(pid_of(1)) && testing::process_has_exited(helper);
        });
    }
    // ASSERT_* needs a void function and returns from this one only, so the calling test goes on
    // after a failure here.
    void kill_engine(int start) const {
        const pid_t pid = pid_of(start);
        // kill() with a pid of -1 would signal every process this user may signal, so a start that
        // was never logged must end here.
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // Without this wait the manager could still find the engine running and take the path for
        // a failed write instead of the one for a dead engine.
        ASSERT_TRUE(testing::wait_until([&] { return testing::process_has_exited(pid); }));
    }
};

// The handshake uses ids 1 and 2 and its notification has none, so the first run on an engine
// carries id 3. The ids begin again with each engine.
Received handshake(int start) {
    return {{start, "initialize", 1},
            {start, "notifications/initialized", nullptr},
            {start, "tools/list", 2}};
}

// One run or live save as the log shows it; both travel as tools/call.
Received call(int start, int id) { return {{start, "tools/call", id}}; }

// Takes `a` by value, so a chain such as handshake(1) + call(1, 3) + handshake(2) grows in message
// order without changing its parts.
Received operator+(Received a, const Received& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(McpManager, FirstRunStartsTheEngineAndLaterCallsReuseIt) {
    FakeEngines engines("ok");
    auto first = engines.manager.execute_run("  x = 1\n");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->outcome, "ok");
    EXPECT_EQ(first->stdout_text, "engine 1 ran:   x = 1\n");
    EXPECT_EQ(first->actions, std::vector<std::string>{"run 3"});

    // Empty code is still a run and is sent as an empty string.
    auto second = engines.manager.execute_run("");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->actions, std::vector<std::string>{"run 4"});
    // The manual was stored during the handshake, so this adds no message to the list compared
    // below.
    EXPECT_EQ(engines.manager.get_manual(), "manual of engine 1");

    const Received runs = {{1, "tools/call", 3}, {1, "tools/call", 4}};
    EXPECT_EQ(engines.received(), handshake(1) + runs);
    const auto log = engines.log();
    // Entry 0 is the start and 1 to 3 are the handshake, which puts the first run at 4, its
    // "executed" entry at 5 and the second run at 6. Comparing the raw text also pins the
    // untrimmed code and the newline that ends the message.
    EXPECT_EQ(
        log[4]["raw"],
        R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"code":"  x = 1\n"},"name":"run"}})"
        "\n");
    EXPECT_EQ(log[6]["code"], "");  // after the first run's "executed" entry
    EXPECT_EQ(log[0]["kernel_root"], engines.kernel.string());
}

TEST(McpManager, ManualAloneStartsTheEngine) {
    FakeEngines engines("ok");
    EXPECT_EQ(engines.manager.get_manual(), "manual of engine 1");
    // The tools/list answer already holds the manual, so nothing is sent after the handshake.
    EXPECT_EQ(engines.received(), handshake(1));
}

TEST(McpManager, EngineThatExitedBetweenRunsIsReplacedBeforeTheRun) {
    FakeEngines engines("ok");
    ASSERT_TRUE(engines.manager.execute_run("a"));
    engines.kill_engine(1);
    auto run = engines.manager.execute_run("b");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text, "engine 2 ran: b");
    EXPECT_EQ(engines.received(), handshake(1) + call(1, 3) + handshake(2) + call(2, 3));
    // A killed child keeps its /proc entry until its parent waits for it, so the absent entry
    // shows that the manager also reaped engine 1.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(engines.pid_of(1))));
}

TEST(McpManager, ReplacingADeadEngineDoesNotUseUpTheRetry) {
    // Engine 2 completes its handshake, but the run cannot be written to it. If replacing engine 1
    // counted as the one retry, the run would end there with an error instead of reaching engine
    // 3.
    FakeEngines engines("ok,deaf,ok");
    ASSERT_TRUE(engines.manager.execute_run("a"));
    engines.kill_engine(1);
    // Engine 2 is started because 1 is gone; the run cannot reach it and is retried on engine 3.
    auto run = engines.manager.execute_run("b");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text, "engine 3 ran: b");
    EXPECT_EQ(engines.received(),
              handshake(1) + call(1, 3) + handshake(2) + handshake(3) + call(3, 3));
}

TEST(McpManager, RunThatNeverReachedTheEngineIsRetriedOnANewEngineAndTimedAcrossBoth) {
    // The @150 slows the second engine by the 150 ms that the duration check below relies on.
    // Engine 1 logs no tools/call, which is why the code may be sent again.
    FakeEngines engines("deaf,ok@150");
    auto run = engines.manager.execute_run("beat()");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_text, "engine 2 ran: beat()");
    EXPECT_GE(run->duration_ms, 150u);
    EXPECT_EQ(engines.received(), handshake(1) + handshake(2) + call(2, 3));
    EXPECT_EQ(engines.executed(), (std::vector<std::string>{"beat()"}));

    // The replacement serves the next run.
    auto next = engines.manager.execute_run("again");
    ASSERT_TRUE(next) << next.error();
    // The retried run had id 3 on this engine, so the next has 4; yet another engine would have
    // given 3 again.
    EXPECT_EQ(next->actions, std::vector<std::string>{"run 4"});
}

// Error 32 is EPIPE: nothing reads the pipe any more, so the request did not reach the engine.
// This is the kind of failure that permits a second attempt.
const std::string kBrokenPipe =
    "Failed writing request tools/call to MCP stdin: Broken pipe (os error 32)";

TEST(McpManager, RetryThatFailsTooReportsBothErrors) {
    // The single mode serves both starts, so the replacement cannot be written to either, and the
    // run gives up after two engines.
    FakeEngines engines("deaf");
    EXPECT_EQ(engines.manager.execute_run("x"),
              std::unexpected(kBrokenPipe + "; retry failed: " + kBrokenPipe));
    EXPECT_EQ(engines.starts(), 2);
}

struct ReachedCase {
    // Plan mode of engine 1, and the source of the test's name.
    const char* mode;
    std::string error;  // the run's error, or its start when `prefix_only`
    bool prefix_only = false;
};

class RunThatReachedTheEngine : public ::testing::TestWithParam<ReachedCase> {};

// The engine received the code and ran it before failing to answer: sending it again would
// run the producer's code twice.
TEST_P(RunThatReachedTheEngine, IsNeverSentAgainAndItsEngineIsDropped) {
    // Engine 2 would answer properly, so a run wrongly sent again would succeed and show up as a
    // second start and a second "x = 1".
    FakeEngines engines(std::string(GetParam().mode) + ",ok");
    auto run = engines.manager.execute_run("x = 1");
    ASSERT_FALSE(run);
    // The garbage case ends with the JSON library's own account of the parse error, so only its
    // beginning is compared.
    if (GetParam().prefix_only) {
        EXPECT_TRUE(run.error().starts_with(GetParam().error)) << run.error();
    } else {
        EXPECT_EQ(run.error(), GetParam().error);
    }
    EXPECT_EQ(engines.executed(), std::vector<std::string>{"x = 1"});
    EXPECT_EQ(engines.starts(), 1);
    // The engine is already reaped when execute_run returns, not merely replaced by the next run.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(engines.pid_of(1))));

    auto next = engines.manager.execute_run("y");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->stdout_text, "engine 2 ran: y");
    EXPECT_EQ(engines.executed(), (std::vector<std::string>{"x = 1", "y"}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RunThatReachedTheEngine,
    ::testing::Values(
        ReachedCase{"error", "MCP server error: run refused by engine 1"},
        ReachedCase{"garbage",
                    R"(Invalid JSON-RPC line '{"jsonrpc": "2.0", "id": 3, "result": oops}': )"
                    "[json.exception.parse_error.101]",
                    true},
        ReachedCase{"bad-length",
                    "Invalid Content-Length header 'Content-Length: lots': invalid digit found "
                    "in string"},
        ReachedCase{"die",
                    "Local Ravik server closed stdout unexpectedly (EOF) (stderr: fake engine 1 "
                    "starting | engine 1 crashing)"}),
    [](const auto& param_info) {
        // GoogleTest does not accept a dash in a parameter name, so "bad-length" becomes
        // "badlength".
        std::string name = param_info.param.mode;
        std::erase(name, '-');
        return name;
    });

TEST(McpManager, RestartFailureReturnsTheFirstErrorAndEmptiesTheSlot) {
    FakeEngines engines("deaf,no-start,ok");
    // Only the broken pipe is reported, although the replacement failed too. The "; retry failed:
    // " form belongs to a run that was attempted twice, and here engine 2 never got as far as a
    // run.
    EXPECT_EQ(engines.manager.execute_run("x"), std::unexpected(kBrokenPipe));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(engines.pid_of(1))));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(engines.pid_of(2))));
    // The slot is empty: the live save starts nothing, the next run starts afresh.
    engines.manager.try_flush_live_save();
    EXPECT_EQ(engines.starts(), 2);
    auto next = engines.manager.execute_run("y");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->stdout_text, "engine 3 ran: y");
    EXPECT_EQ(next->actions, std::vector<std::string>{"run 3"});
}

TEST(McpManager, FailedStartIsNotRetriedAndKeepsNothing) {
    // A failed start ends the call with the start's own error. The next operation, here the manual
    // request, makes the next attempt.
    FakeEngines engines("no-start,ok");
    EXPECT_EQ(
        engines.manager.execute_run("x"),
        std::unexpected(std::string("Local Ravik server closed stdout unexpectedly (EOF) "
                                    "(stderr: fake engine 1 starting | engine 1 cannot start)")));
    EXPECT_EQ(engines.starts(), 1);
    EXPECT_EQ(engines.manager.get_manual(), "manual of engine 2");
}

TEST(McpManager, LiveSaveNeedsARunningEngineAndSendsTheSnippet) {
    FakeEngines engines("ok");
    engines.manager.try_flush_live_save();
    EXPECT_FALSE(std::filesystem::exists(engines.state / "log")) << "no engine may be started";

    ASSERT_TRUE(engines.manager.execute_run("a"));
    engines.manager.try_flush_live_save();
    // The three pieces have 18, 37 and 31 characters, counting the newlines of the first two.
    EXPECT_EQ(kLiveSaveSnippet.size(), 86u);
    const auto log = engines.log();
    // There are eight entries by now: the start, three handshake messages, then a request and an
    // "executed" entry for both the run and the save. The save's request is therefore at index 6.
    const auto& save = log[log.size() - 2];  // the last entry says it was executed
    EXPECT_EQ(save["id"], 4);
    EXPECT_EQ(
        save["code"],
        "import contextlib\nwith contextlib.suppress(Exception):\n    fl._s.link.call('ctl.save')");

    engines.kill_engine(1);
    engines.manager.try_flush_live_save();
    EXPECT_EQ(engines.starts(), 1) << "the live save never restarts an engine";
}

TEST(McpManager, ConcurrentCallsAreSerializedAndEachGetsItsOwnResult) {
    FakeEngines engines("ok@100");
    // Starts the engine up front. Otherwise a live save that got the lock first would find no
    // engine and send nothing, leaving five messages instead of the six expected below.
    ASSERT_TRUE(engines.manager.get_manual());
    auto a = std::async(std::launch::async, [&] { return engines.manager.execute_run("A"); });
    auto b = std::async(std::launch::async, [&] { return engines.manager.execute_run("B"); });
    auto save = std::async(std::launch::async, [&] { engines.manager.try_flush_live_save(); });
    const auto ra = a.get();
    const auto rb = b.get();
    save.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->stdout_text, "engine 1 ran: A");
    EXPECT_EQ(rb->stdout_text, "engine 1 ran: B");
    EXPECT_EQ(engines.received().size(), 6u);
    EXPECT_EQ(engines.starts(), 1);
}

TEST(McpManager, RenderWrittenIntoTheKernelWorkspaceIsReported) {
    FakeEngines engines("ok");
    auto run = engines.manager.execute_run("render:take.wav");
    ASSERT_TRUE(run) << run.error();
    // The path is reported even though the content yields neither a preview nor a MIME type.
    EXPECT_EQ(run->render_wav_path, (engines.kernel / "renders/take.wav").string());
    EXPECT_EQ(run->render_preview_base64, std::nullopt) << "the file is not audio";
    EXPECT_EQ(run->render_mime_type, std::nullopt);
}

TEST(McpManager, AnExceptionWhileHoldingTheLockLeavesTheNextCallAFreshStart) {
    TempDir state;
    int starts = 0;
    McpManager manager(
        testing::fake_engine_spec(state.path(), "ok"), state / "kernel",
        [&](const CommandSpec& spec, const std::filesystem::path& root, const StopSignal* stop)
            -> std::expected<std::unique_ptr<ActiveMcpProcess>, std::string> {
            // Throws on the first start, while the manager holds its lock; that the second call
            // returns at all shows the lock was released.
            if (++starts == 1) throw std::runtime_error("starter exploded");
            return spawn_and_handshake(spec, root, stop);
        });
    EXPECT_THROW((void)manager.execute_run("x"), std::runtime_error);
    auto run = manager.execute_run("x");
    ASSERT_TRUE(run) << run.error();
    // The first attempt threw before a process existed, so the log counts this engine as number 1
    // although the starter ran twice.
    EXPECT_EQ(run->stdout_text, "engine 1 ran: x");
    EXPECT_EQ(manager.get_manual(), "manual of engine 1");
    EXPECT_EQ(starts, 2);
}

struct StopCase {
    const char* name;
    const char* plan;
    const char* blocked_in;  // the message engine 1 never answers
    std::function<std::expected<std::string, std::string>(McpManager&)> operation;
    // What the stopped operation returns. A live save reports nothing, so its case gives "saved"
    // whether or not the save got through.
    std::expected<std::string, std::string> result;
};

class StopInFlight : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopInFlight, EndsTheOperationAndItsEngineAndFreesTheLock) {
    const StopCase& c = GetParam();
    FakeEngines engines(c.plan);
    auto operation = std::async(std::launch::async, [&] { return c.operation(engines.manager); });
    // The logged message proves that the operation holds the lock and waits for engine 1. An
    // earlier cancel_run could find nothing in flight, and the operation would then stay blocked.
    ASSERT_TRUE(testing::wait_until([&] { return engines.has_received(1, c.blocked_in); }));
    // Queued behind the blocked operation, and not stopped with it.
    auto queued = std::async(std::launch::async, [&] { return engines.manager.get_manual(); });
    engines.manager.cancel_run();
    EXPECT_EQ(operation.get(), c.result);
    // No polling is needed: the engine is reaped before the stopped operation returns.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(engines.pid_of(1))));
    // The answer comes from engine 2, so the queued request took the freed lock and started an
    // engine of its own; the stop did not carry over to it.
    EXPECT_EQ(queued.get(), "manual of engine 2");
}

// "hang" completes the handshake and then leaves a run unanswered. "hang-start" leaves initialize
// unanswered, which shows that a stop also reaches an engine that is still starting.
INSTANTIATE_TEST_SUITE_P(
    Operations, StopInFlight,
    ::testing::Values(StopCase{"Run", "hang,ok", "tools/call",
                               [](McpManager& m) -> std::expected<std::string, std::string> {
                                   auto run = m.execute_run("while True: pass");
                                   if (!run) return std::unexpected(run.error());
                                   return run->stdout_text;
                               },
                               std::unexpected(std::string("Run stopped."))},
                      StopCase{"Manual", "hang-start,ok", "initialize",
                               [](McpManager& m) { return m.get_manual(); },
                               std::unexpected(std::string("Run stopped."))},
                      StopCase{"LiveSave", "hang,ok", "tools/call",
                               [](McpManager& m) -> std::expected<std::string, std::string> {
                                   // A live save never starts an engine, so the manual request
                                   // brings one up first.
                                   if (auto manual = m.get_manual(); !manual) return manual;
                                   m.try_flush_live_save();
                                   return "saved";
                               },
                               std::string("saved")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A stop ends the engine and what it started: a helper still holding the engine's pipes is
// gone too, and the next run gets a fresh engine.
TEST(McpManager, StopEndsWhatTheEngineStarted) {
    FakeEngines engines("helper,ok");
    auto run = std::async(std::launch::async, [&] { return engines.manager.execute_run("x"); });
    // Only the run starts an engine here, so once the helper is known the run is in flight and
    // cancel_run has something to stop.
    const pid_t helper = engines.wait_for_helper();
    ASSERT_GT(helper, 0) << "the engine started no helper";
    engines.manager.cancel_run();
    const auto stopped = run.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Run stopped.");
    // Polled because the helper is not a child of this process: the manager can kill it but cannot
    // wait for it as it does for the engine.
    EXPECT_TRUE(engines.wait_engine_and_helper_gone(helper));
    auto next = engines.manager.execute_run("y");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->stdout_text, "engine 2 ran: y");
}

// The application's exit: the engine and what it started end even while a run is blocked, and
// nothing starts a new one afterwards.
TEST(McpManager, ShutDownEndsTheEngineForGood) {
    FakeEngines engines("helper,ok");
    auto run = std::async(std::launch::async, [&] { return engines.manager.execute_run("x"); });
    const pid_t helper = engines.wait_for_helper();
    ASSERT_GT(helper, 0) << "the engine started no helper";
    // The blocked run still holds the lock here, so a shut_down that waited for the lock first
    // would not get to end the engine.
    engines.manager.shut_down();
    EXPECT_TRUE(engines.wait_engine_and_helper_gone(helper));
    const auto stopped = run.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Run stopped.");
    // The plan has an "ok" engine ready, so this error is the manager's refusal and not a start
    // that failed.
    EXPECT_EQ(engines.manager.get_manual(), std::unexpected(std::string("Run stopped.")));
    EXPECT_EQ(engines.starts(), 1);
}

TEST(McpManager, CancelWithNothingInFlightDoesNothing) {
    FakeEngines engines("ok");
    // A stop is not remembered: neither this call nor the one between the runs may affect the run
    // that follows.
    engines.manager.cancel_run();
    ASSERT_TRUE(engines.manager.execute_run("a"));
    engines.manager.cancel_run();
    auto run = engines.manager.execute_run("b");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->actions, std::vector<std::string>{"run 4"}) << "the same engine";
    EXPECT_EQ(engines.starts(), 1);
}

TEST(McpManager, LiveSaveCutOffHalfWayDropsItsEngineButAnErrorAnswerKeepsIt) {
    // An unreadable answer leaves the conversation out of step, so the next operation needs a new
    // engine, even though the live save itself reports nothing.
    FakeEngines broken("garbage,ok");
    ASSERT_EQ(broken.manager.get_manual(), "manual of engine 1");
    broken.manager.try_flush_live_save();
    EXPECT_EQ(broken.manager.get_manual(), "manual of engine 2");

    // An error answer is complete, so the conversation stays in step and the live save keeps the
    // engine. A run that gets the same answer drops it, as the "error" case of
    // RunThatReachedTheEngine shows.
    FakeEngines refusing("error,ok");
    ASSERT_EQ(refusing.manager.get_manual(), "manual of engine 1");
    refusing.manager.try_flush_live_save();
    EXPECT_EQ(refusing.manager.get_manual(), "manual of engine 1");
}

TEST(McpManager, KernelWorkspaceRules) {
    TempDir state;
    ScopedEnv env;
    env.set("RAVIK_KERNEL_ROOT", (state / "from-env").string());
    // An explicit workspace wins over RAVIK_KERNEL_ROOT, which in turn wins over a directory in
    // TMPDIR named after the process id.
    EXPECT_EQ(McpManager(std::nullopt, state / "k").kernel_workspace(), state / "k");
    EXPECT_EQ(McpManager().kernel_workspace(), state / "from-env");

    env.set("TMPDIR", state.path().string()).unset("RAVIK_KERNEL_ROOT");
    const auto fallback = state / ("tavlo-kernel-" + std::to_string(::getpid()));
    EXPECT_EQ(McpManager().kernel_workspace(), fallback);
    // The byte 0xff cannot occur in UTF-8 text; such a value is passed over as if the variable
    // were not set.
    env.set("RAVIK_KERNEL_ROOT", "bad\xff");
    EXPECT_EQ(McpManager().kernel_workspace(), fallback);
}

}  // namespace
}  // namespace tavlo
