/*
 * Checks what happens when the system refuses a new thread, at three levels: the pool itself, the
 * Dispatcher that uses worker threads, and the HeadlessHarness that turns results into JSON
 * replies. A thread starter that throws stands in for the exhausted system, so the refusal comes
 * at a known moment. In each case the job must stay unrun and the reason must reach the caller.
 */
#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <system_error>

#include "shell/command_registry.h"
#include "shell/headless_harness.h"
#include "shell/shell_test_support.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

// A system out of threads, as std::thread reports it.
void refuse_thread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread creation refused");
}

TEST(WorkerPool, JobThatCannotGetAWorkerIsReturnedNotQueued) {
    WorkerPool pool(30s, refuse_thread);
    std::atomic<int> ran{0};
    const auto started = pool.submit([&] { ++ran; });
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(
        started.error().starts_with("cannot start a worker thread: thread creation refused"))
        << started.error();
    pool.wait_idle();  // nothing left queued behind the refusal
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.thread_count(), 0u);
}

// The starter lets one thread through and throws from the second call on, because starts++ yields
// 0 and then 1.
TEST(WorkerPool, RefusalWhileAllWorkersAreBusyFailsOnlyTheNewJob) {
    int starts = 0;
    // The first worker starts; every later one is refused.
    WorkerPool pool(30s, [&](std::function<void()> loop) {
        if (starts++ > 0) refuse_thread(loop);
        WorkerPool::start_detached_thread(std::move(loop));
    });
    std::promise<void> release;
    // The job is stored in a std::function, which needs a copyable callable; a shared_future can
    // be copied into it where a plain future cannot.
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([released, &ran] {
        released.wait();
        ++ran;
    }));
    // The only worker is blocked (as behind a long run): the new job must not wait for it.
    EXPECT_FALSE(pool.submit([&] { ran += 10; }).has_value());
    release.set_value();
    pool.wait_idle();
    // A total of 11 would mean that the refused job had stayed queued and run once the first
    // worker was released.
    EXPECT_EQ(ran.load(), 1);
}

// A command that asks for a worker thread and counts its runs, so that tests can prove its body
// was not entered. The caller's counter is held by reference and must outlive the registry's use
// of the command.
CommandDefinition worker_command(std::atomic<int>& ran) {
    return {.name = "mcp_execute_run",
            .runs_on = RunsOn::Worker,
            .failure_prefix = "MCP run task failed: ",
            .run = [&ran](const json&) -> CommandResult {
                ++ran;
                return json("ran");
            }};
}

TEST(Dispatcher, WorkerThatCannotStartBecomesThePrefixedError) {
    std::atomic<int> ran{0};
    auto registry = std::make_shared<CommandRegistry>();
    registry->add(worker_command(ran));
    registry->add({.name = "set_always_on_top",
                   .runs_on = RunsOn::Caller,
                   .failure_prefix = "unused: ",
                   .run = [](const json&) -> CommandResult { return json(true); }});
    Dispatcher dispatcher(registry, refuse_thread);
    // Plain variables are enough here: the refusal is reported from inside dispatch, on the
    // calling thread, as the check right after the call relies on.
    int completions = 0;
    CommandResult result;
    dispatcher.dispatch("mcp_execute_run", json::object(), [&](CommandResult r) {
        ++completions;
        result = std::move(r);
    });
    EXPECT_EQ(completions, 1);
    ASSERT_FALSE(result.has_value());
    // Three parts are joined: the command's failure prefix, the pool's own text, and the
    // exception's what(), to which std::system_error adds the system's wording for the error code.
    EXPECT_EQ(result.error(),
              "MCP run task failed: cannot start a worker thread: thread creation refused: "
              "Resource temporarily unavailable");
    EXPECT_EQ(ran.load(), 0);
    // Commands that need no worker go on working.
    EXPECT_EQ(testing::dispatch_and_wait(dispatcher, "set_always_on_top", json::object()),
              CommandResult(json(true)));
}

TEST(HeadlessHarness, WorkerThatCannotStartIsAnErrorReply) {
    std::atomic<int> ran{0};
    auto registry = std::make_shared<CommandRegistry>();
    registry->add(worker_command(ran));
    Dispatcher dispatcher(registry, refuse_thread);
    std::ostringstream out;
    HeadlessHarness harness(out);
    std::istringstream in(R"({"id": 7, "command": "mcp_execute_run", "args": {"code": ""}})"
                          "\n");
    // A command that fails is still an answered request, so the run itself returns 0 and the
    // failure shows in the reply with the same id.
    EXPECT_EQ(harness.run(in, dispatcher), 0);
    const json reply = json::parse(out.str());
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(
        "MCP run task failed: cannot start a worker thread: "))
        << reply.dump();
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace tavlo
