/*
 * Tests a single engine process without the manager: its launch and handshake, the errors it
 * leaves behind, its end, and the choice of the run manual. The process tests start a fake engine
 * whose mode and environment shape its behaviour, then compare what the calls return with the JSON
 * entries it logged. Whether a child was reaped is read from /proc, where an exited child stays
 * until its parent waits for it. The manual cases need no process and feed JSON straight to the
 * extractor.
 */
#include "engine/mcp_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "base/stop_signal.h"
#include "engine/engine_test_support.h"
#include "environment/fl_env.h"

namespace tavlo {
namespace {

using nlohmann::json;
using testing::TempDir;

std::vector<json> log_entries(const TempDir& state) {
    return testing::read_json_lines(state / "log");
}

// Gives -1 when that start logged no pid, so the caller checks for a positive value before using
// it.
pid_t engine_pid(const TempDir& state, int start) {
    for (const auto& entry : log_entries(state)) {
        if (entry["start"] == start && entry.contains("pid")) return entry["pid"].get<pid_t>();
    }
    return -1;
}

TEST(SpawnAndHandshake, SendsTheHandshakeAndCapturesTheRunManual) {
    TempDir state;
    // None of these three levels exists yet; the launch has to create them all.
    const auto kernel = state / "deep/missing/kernel";
    CommandSpec spec = testing::fake_engine_spec(state.path(), "ok");
    spec.env.emplace_back("FAKE_ENGINE_EXTRA", "set by the launcher");
    auto process = spawn_and_handshake(spec, kernel);
    ASSERT_TRUE(process) << process.error();
    EXPECT_TRUE(std::filesystem::is_directory(kernel));
    EXPECT_EQ((*process)->kernel_root, kernel);
    EXPECT_EQ((*process)->run_manual, "manual of engine 1");
    // initialize took id 1 and tools/list id 2; the notification uses none.
    EXPECT_EQ((*process)->next_id(), 3u);

    const auto entries = log_entries(state);
    // One start entry, then the three handshake messages in the order they were sent.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["kernel_root"], kernel.string());
    EXPECT_EQ(entries[0]["path"], augmented_path_env());
    EXPECT_EQ(entries[0]["extra"], "set by the launcher");
    // Compared as raw text, so spacing and the closing newline count too. The JSON library writes
    // object keys in sorted order, whatever order the code lists them in.
    EXPECT_EQ(
        entries[1]["raw"],
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
        R"("clientInfo":{"name":"tavlo-desktop","version":"0.1.1"},"protocolVersion":"2024-11-05"}})"
        "\n");
    // There is no id, which is what makes it a notification, and no params, because null was
    // passed.
    EXPECT_EQ(entries[2]["raw"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n");
    EXPECT_EQ(entries[3]["raw"], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
                                 "\n");

    auto reply =
        (*process)->send_request("tools/call", {{"name", "run"}, {"arguments", {{"code", "x"}}}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["structuredContent"]["stdout"], "engine 1 ran: x");
    const auto after = log_entries(state);
    // The log now has six entries, so this is index 4, the request.
    EXPECT_EQ(after[after.size() - 2]["id"], 3);  // then its "executed" entry
}

TEST(SpawnAndHandshake, SpecEnvironmentComesLastAndMayOverrideTheKernelRoot) {
    TempDir state;
    CommandSpec spec = testing::fake_engine_spec(state.path(), "ok");
    // This pair wins in the child's environment only; the directory that gets created is still the
    // one passed to the call.
    spec.env.emplace_back("RAVIK_KERNEL_ROOT", "/elsewhere");
    auto process = spawn_and_handshake(spec, state / "kernel");
    ASSERT_TRUE(process) << process.error();
    EXPECT_EQ(log_entries(state).front()["kernel_root"], "/elsewhere");
}

TEST(SpawnAndHandshake, LaunchAndWorkspaceFailures) {
    TempDir state;
    auto missing =
        spawn_and_handshake({.program = (state / "no-such-engine").string()}, state / "kernel");
    EXPECT_EQ(missing, std::unexpected("Failed launching local Ravik server (" +
                                       (state / "no-such-engine").string() +
                                       "): No such file or directory (os error 2)"));

    // A regular file where a parent directory is needed makes creating the workspace fail, and
    // that step comes before the launch.
    testing::write_file(state / "a-file", "x");
    auto blocked =
        spawn_and_handshake(testing::fake_engine_spec(state.path(), "ok"), state / "a-file/kernel");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Failed creating kernel workspace " +
                                   (state / "a-file/kernel").string() +
                                   ": Not a directory (os error 20)");
    // The first call had no program to run and the second ended before launching one, so neither
    // could create the log.
    EXPECT_FALSE(std::filesystem::exists(state / "log")) << "no engine may start";
}

TEST(SpawnAndHandshake, FailedHandshakeReapsTheChildAndQuotesItsStderr) {
    TempDir state;
    auto process =
        spawn_and_handshake(testing::fake_engine_spec(state.path(), "no-start"), state / "kernel");
    EXPECT_EQ(process, std::unexpected(std::string(
                           "Local Ravik server closed stdout unexpectedly (EOF) "
                           "(stderr: fake engine 1 starting | engine 1 cannot start)")));
    // The engine logs its pid before it gives up, which leaves a pid to look up in /proc.
    const pid_t pid = engine_pid(state, 1);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "left a zombie";
}

// The engine's output ends before its last words on standard error: the error quotes them when
// they come within the grace, short or realistic (a time-out of a second or more must work as
// well as a short one). Without them the request ends once the grace has passed, and not before.
TEST(ActiveMcpProcess, EngineDyingMidRequestYieldsEofWithItsLastWords) {
    using namespace std::chrono_literals;
    // Longer than the longest wait below, 1.2 s plus 20 s, so these last words do not arrive while
    // a case runs.
    constexpr auto kNever = 600s;
    struct Case {
        std::chrono::milliseconds grace;
        std::chrono::milliseconds last_words;
        const char* stderr_quoted;
    } cases[] = {
        {300ms, 100ms, "fake engine 1 starting | engine 1 crashing"},
        {1200ms, 500ms, "fake engine 1 starting | engine 1 crashing"},
        {300ms, kNever, "fake engine 1 starting"},
        {1200ms, kNever, "fake engine 1 starting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("grace {} ms, last words after {} ms", c.grace.count(),
                                 c.last_words.count()));
        // A new directory for each case makes its engine number 1 again, as the quoted text
        // expects.
        TempDir state;
        CommandSpec spec = testing::fake_engine_spec(state.path(), "die");
        spec.env.emplace_back("FAKE_ENGINE_LAST_WORDS_MS", std::to_string(c.last_words.count()));
        // Only the request gets this signal, as a way out if the grace never ends; the handshake
        // runs without one.
        auto stop = StopSignal::create();
        ASSERT_TRUE(stop) << stop.error();
        auto process = spawn_and_handshake(spec, state / "kernel", nullptr, c.grace);
        ASSERT_TRUE(process) << process.error();
        // Taken before the thread starts, so `waited` covers the whole request.
        const auto sent = std::chrono::steady_clock::now();
        auto reply = std::async(std::launch::async, [&] {
            return (*process)->send_request(
                "tools/call", {{"name", "run"}, {"arguments", {{"code", ""}}}}, stop->get());
        });
        // A grace that never ends is a failure, not a hung test.
        const bool ended = reply.wait_for(c.grace + 20s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "still waiting for standard error";
        // Triggering the stop lets reply.get() below return; without it the test would block for
        // as long as the request does.
        if (!ended) (*stop)->trigger();
        const auto result = reply.get();
        const auto waited = std::chrono::steady_clock::now() - sent;
        if (!ended) continue;
        EXPECT_EQ(result, std::unexpected(fmt::format(
                              "Local Ravik server closed stdout unexpectedly (EOF) (stderr: {})",
                              c.stderr_quoted)));
        // With last words the request may end as soon as they arrive, so only the cases without
        // them have a lower bound.
        if (c.last_words == kNever) {
            EXPECT_GE(waited, c.grace);
        }
    }
}

TEST(ActiveMcpProcess, WritingToAnEngineThatIsGoneFailsWithoutASignal) {
    TempDir state;
    auto process =
        spawn_and_handshake(testing::fake_engine_spec(state.path(), "ok"), state / "kernel");
    ASSERT_TRUE(process) << process.error();
    const pid_t pid = (*process)->pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Until the engine has exited, the write below could still land in the pipe's buffer and
    // succeed.
    ASSERT_TRUE(testing::wait_until([&] { return testing::process_has_exited(pid); }));
    EXPECT_FALSE((*process)->is_running());
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Getting an error back shows that the signal did not do so here.
    auto reply = (*process)->send_request("tools/call", json::object());
    EXPECT_EQ(reply,
              std::unexpected(std::string(
                  "Failed writing request tools/call to MCP stdin: Broken pipe (os error 32)")));
}

TEST(ActiveMcpProcess, DiscardingKillsAndReaps) {
    TempDir state;
    auto process =
        spawn_and_handshake(testing::fake_engine_spec(state.path(), "ok"), state / "kernel");
    ASSERT_TRUE(process) << process.error();
    const pid_t pid = (*process)->pid();
    EXPECT_TRUE((*process)->is_running());
    // Resets the pointer inside the expected, which runs the destructor. That waits for the child,
    // so /proc can be checked at once without polling.
    process->reset();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_TRUE(std::filesystem::is_directory(state / "kernel")) << "the workspace stays";
}

struct ManualCase {
    const char* name;
    json tools_list;
    std::string manual;
};

class RunManual : public ::testing::TestWithParam<ManualCase> {};

TEST_P(RunManual, Extracts) {
    EXPECT_EQ(extract_run_manual_from_tools(GetParam().tools_list), GetParam().manual);
}

// In these nested braces, a list whose items are all pairs led by a string becomes an object, and
// other lists become arrays. So {{"name", "run"}} is one object, which makes `tools` itself an
// object in ToolsNotAnArray. RunWithoutDescription and RunWithEmptyDescription show that a "run"
// tool is kept even when it has no text; the first tool is used only when no tool has that name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunManual,
    ::testing::Values(
        ManualCase{
            "RunToolSecond",
            {{"tools",
              {{{"name", "a"}, {"description", "A"}}, {{"name", "run"}, {"description", "R"}}}}},
            "R"},
        ManualCase{
            "NoRunToolTakesTheFirst",
            {{"tools",
              {{{"name", "a"}, {"description", "A"}}, {{"name", "b"}, {"description", "B"}}}}},
            "A"},
        ManualCase{"EmptyList", {{"tools", json::array()}}, ""},
        ManualCase{"NoTools", json::object(), ""},
        ManualCase{"ToolsNotAnArray", {{"tools", {{"name", "run"}}}}, ""},
        ManualCase{"NullResult", nullptr, ""},
        ManualCase{"RunWithoutDescription",
                   {{"tools", {{{"name", "a"}, {"description", "A"}}, {{"name", "run"}}}}},
                   ""},
        ManualCase{
            "RunWithEmptyDescription",
            {{"tools",
              {{{"name", "run"}, {"description", ""}}, {{"name", "x"}, {"description", "X"}}}}},
            ""},
        ManualCase{"DescriptionNotText", {{"tools", {{{"name", "run"}, {"description", 5}}}}}, ""},
        ManualCase{
            "FirstIsNotAnObject", {{"tools", {1, {{"name", "b"}, {"description", "B"}}}}}, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavlo
