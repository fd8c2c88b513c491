// The engine commands end to end: build/tavlo-headless against the studio simulator and its
// engine stand-in, found through tool discovery as a producer's machine would find them.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/child_process.h"
#include "engine/engine_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::python_program;
using testing::TempDir;

// Counted afresh for each awaited reply, so a harness that hangs fails its test instead of
// blocking the whole program.
constexpr auto kReplyDeadline = std::chrono::seconds(60);

const std::string kSourceDir = TAVLO_SOURCE_DIR;
const char* kNotInstalled =
    "FL Studio engine (uvx / velkor) is not installed yet. Click 'Set Up FL Studio Automatically' "
    "first.";

// The harness as a child: one request at a time, each reply awaited with a deadline, and the
// engines it started cleaned up with it.
class EngineHarness {
  public:
    // Throws because a gtest ASSERT cannot be used in a constructor; gtest reports the exception
    // as a failure of the test.
    explicit EngineHarness(const testing::HeadlessSession::Env& env) : session_(env) {
        if (!session_.process()) throw std::runtime_error("cannot start the headless harness");
    }
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;
    ~EngineHarness() {
        // The engines are listed while the harness still lives: once it exits, its children get
        // another parent and children() could no longer find them.
        const auto engines = children();
        session_.close_input();
        // End of input ends the harness, which discards its engine; whatever is left when it
        // does not end in time is killed here.
        if (!testing::exits_within(*session_.process(), std::chrono::seconds(20))) {
            (void)session_.process()->kill();
        }
        // Engines that outlived the harness would otherwise stay on the machine after the test.
        for (pid_t engine : engines) {
            if (!testing::process_has_exited(engine)) ::kill(engine, SIGKILL);
        }
    }

    pid_t pid() { return session_.process()->pid(); }

    // Ends the input and waits for the harness to exit.
    bool finish() {
        session_.close_input();
        return testing::exits_within(*session_.process(), std::chrono::seconds(20));
    }

    // Live processes started by the harness (its engines).
    std::vector<pid_t> children() {
        // Finds the children by scanning /proc for processes whose parent is the harness.
        std::vector<pid_t> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // Process directories have names made of digits alone; entries such as "meminfo" are
            // skipped.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = testing::read_file(entry.path() / "stat");
            // The second field of stat is the program's name in parentheses, and the name may
            // itself hold spaces or parentheses, so the fields are counted from the last ')'. In
            // "41 (a) b) S 7 ..." the text after ") " gives state S and parent 7.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            // A zombie has ended and just waits to be reaped, so it does not count as live.
            if (parent == pid() && state != 'Z') out.push_back(std::stoi(name));
        }
        return out;
    }

    json request(const std::string& command, const json& args = json::object()) {
        return reply(send(command, args));
    }

    // Sends a request without waiting; returns its id.
    json send(const std::string& command, const json& args = json::object()) {
        // Ids start at 1 for each harness and go up by one per request; tests that compare whole
        // replies rely on this.
        const json id = next_id_++;
        if (!session_.send_line(json{{"id", id}, {"command", command}, {"args", args}}.dump())) {
            throw std::runtime_error("harness stdin closed");
        }
        return id;
    }

    // The reply to request `id`; replies to others that arrive first are kept for later.
    json reply(const json& id) {
        // One deadline covers the whole wait, however many other lines arrive in the meantime.
        const auto deadline = std::chrono::steady_clock::now() + kReplyDeadline;
        for (;;) {
            // The kept replies come first, since an earlier call may already have read this one
            // while waiting for another id.
            for (auto it = early_.begin(); it != early_.end(); ++it) {
                if ((*it)["id"] == id) {
                    // Copied before the erase, which invalidates the iterator.
                    json found = *it;
                    early_.erase(it);
                    return found;
                }
            }
            const auto line = session_.next_text(deadline);
            if (!line) {
                // Records the failure without ending the test and returns a reply of the usual
                // shape, so that the caller's lookups of "ok" and "error" still work.
                ADD_FAILURE() << "no reply to request " << id.dump();
                return json{{"ok", false}, {"error", "no reply"}};
            }
            // Even the awaited reply goes through early_, and the next pass of the loop finds it
            // there. Lines without an id answer no request and are dropped.
            if (json r = json::parse(*line); r.contains("id")) early_.push_back(std::move(r));
        }
    }

  private:
    testing::HeadlessSession session_;
    int next_id_ = 1;
    std::vector<json> early_;
};

// A private HOME with the studio simulator running in it and `velkor` installed in
// ~/.local/bin, where tool discovery looks first.
class StudioWorld : public ::testing::Test {
  protected:
    // Declared before `kernel`, whose initialiser uses it, and before `studio`, so that the
    // directory outlives the process object that works in it.
    TempDir home;
    fs::path kernel = home / "kernel";
    std::optional<ChildProcess> studio;

    void SetUp() override {
        // Serves as the harness's PATH: with nothing in it, a tool installed on the developer's
        // machine cannot be found that way.
        fs::create_directories(home / "empty-path");
        fs::create_directories(home / ".local/bin");
        fs::create_symlink(kSourceDir + "/dev/bin/velkor", home / ".local/bin/velkor");
        // The arguments after the script become $0 and $1, here the Python program and the
        // simulator. exec replaces the shell, so the pid kept in `studio` is the simulator's own
        // and the SIGTERM in TearDown reaches it.
        auto spawned = ChildProcess::spawn({
            .program = "/bin/sh",
            .args = {"-c", "exec \"$0\" \"$1\" serve >\"$HOME/studio.log\" 2>&1", python_program(),
                     kSourceDir + "/dev/studio/studio.py"},
            .env = {{"HOME", home.path().string()}},
        });
        ASSERT_TRUE(spawned) << spawned.error();
        studio.emplace(std::move(*spawned));
        // The simulator runs in the background, so the test body must not start until it reports
        // ready; if it does not, its log explains the failure.
        auto ready = run_and_capture(
            {.program = python_program(),
             .args = {kSourceDir + "/dev/studio/studio.py", "wait-ready", "--timeout", "30"},
             .env = {{"HOME", home.path().string()}}});
        ASSERT_TRUE(ready && ready->status.success()) << testing::read_file(home / "studio.log");
    }

    void TearDown() override {
        // gtest calls TearDown even when SetUp failed, in which case there may be no simulator to
        // stop.
        if (studio) {
            ::kill(studio->pid(), SIGTERM);
            if (!testing::exits_within(*studio, std::chrono::seconds(10))) (void)studio->kill();
        }
    }

    std::vector<std::pair<std::string, std::string>> harness_env(
        std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", home.path().string()},
            {"PATH", (home / "empty-path").string()},
            {"RAVIK_KERNEL_ROOT", kernel.string()},
        };
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
};

// Runs code and returns the result object. The reply's "ok" says that the engine answered; code
// that raises still gives "ok" true, and its failure shows in the result's "outcome".
json run(EngineHarness& harness, const std::string& code) {
    json reply = harness.request("mcp_execute_run", {{"code", code}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("result", json());
}

// The steps build on one another: later runs read the tempo set by the first, and the engine's pid
// is compared before and after it is killed.
TEST_F(StudioWorld, RunsManualErrorsAndEngineReplacement) {
    EngineHarness harness(harness_env());

    const json manual = harness.request("mcp_get_manual");
    ASSERT_EQ(manual["ok"], true) << manual.dump();
    EXPECT_EQ(manual["result"], testing::read_file(kSourceDir + "/dev/studio/run_manual.md"));
    const auto engines = harness.children();
    ASSERT_EQ(engines.size(), 1u);

    const json tempo = run(harness, "fl.tempo = 142\nprint('tempo set')");
    EXPECT_EQ(tempo["outcome"], "ok");
    EXPECT_EQ(tempo["stdout"], "tempo set\n");
    EXPECT_EQ(tempo["traceback"], nullptr);
    EXPECT_EQ(tempo["render_wav_path"], nullptr);

    const json again = run(harness, "print(fl.tempo)");
    EXPECT_EQ(again["stdout"], "142.0\n");
    // Equal pid lists show that no engine was started or replaced between the runs.
    EXPECT_EQ(harness.children(), engines) << "the same engine serves every run";

    const json raised = run(harness, "x = 1\nraise ValueError('no such pattern')");
    EXPECT_EQ(raised["outcome"], "error");
    ASSERT_TRUE(raised["traceback"].is_string()) << raised.dump();
    EXPECT_NE(raised["traceback"].get<std::string>().find("ValueError: no such pattern"),
              std::string::npos);

    ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
    // Waits for the death to be complete, so that the next run meets an engine that is gone, not
    // one about to go.
    ASSERT_TRUE(testing::wait_until([&] { return testing::process_has_exited(engines[0]); }));
    const json after_kill = run(harness, "print(fl.tempo)");
    EXPECT_EQ(after_kill["outcome"], "ok");
    // The tempo outlives the engine that set it, because it is kept by the simulator and not in
    // the engine process.
    EXPECT_EQ(after_kill["stdout"], "142.0\n");
    const auto replaced = harness.children();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0], engines[0]);

    const json render = run(harness, "print(fl.render(bars=1))");
    ASSERT_TRUE(render["render_wav_path"].is_string()) << render.dump();
    const fs::path rendered = render["render_wav_path"].get<std::string>();
    // The harness got this directory through RAVIK_KERNEL_ROOT, so the path also shows that the
    // setting reaches the engine.
    EXPECT_EQ(rendered.parent_path(), kernel / "renders");
    EXPECT_TRUE(fs::is_regular_file(rendered));
    EXPECT_TRUE(render["render_preview_base64"].is_string());
    EXPECT_EQ(render["render_mime_type"], "audio/wav");
}

TEST_F(StudioWorld, EngineDyingInARunFailsThatRunAndTheNextStartsAFreshEngine) {
    // The stand-in engine exits on its second call. It had the code, so the code is not sent
    // again; the next run meets a new engine.
    EngineHarness harness(harness_env({{"VELKOR_DIE_AFTER_CALLS", "2"}}));
    EXPECT_EQ(run(harness, "fl.tempo = 99")["outcome"], "ok");
    const auto first = harness.children();
    const json died = harness.request("mcp_execute_run", {{"code", "fl.tempo = 100"}});
    EXPECT_EQ(died["ok"], false);
    // Just the start is compared, because the text after it is whatever the engine wrote to
    // standard error.
    EXPECT_TRUE(died.value("error", "")
                    .starts_with("Local Ravik server closed stdout unexpectedly (EOF) (stderr: "))
        << died.dump();
    const json next = run(harness, "print(fl.tempo)");
    EXPECT_EQ(next["outcome"], "ok");
    // 99 and not 100: the run that failed changed nothing, and its code was not sent to the new
    // engine either.
    EXPECT_EQ(next["stdout"], "99.0\n");
    const auto now = harness.children();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now, first);
}

// Peak resident memory of a live process, from /proc.
size_t peak_rss_bytes(pid_t pid) {
    // Reads the first word of each line as a key and skips the rest of the line until it meets
    // VmHWM, the high-water mark of resident memory. The kernel gives it in KiB, so 2048 becomes
    // 2097152 bytes.
    std::istringstream status(testing::read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

// A private HOME where tool discovery finds engine/testdata/fake_engine.py as `velkor`.
class FakeEngineWorld : public ::testing::Test {
  protected:
    TempDir home;
    fs::path launcher = home / ".local/bin/velkor";

    void SetUp() override {
        fs::create_directories(home / "empty-path");
        // exec makes the Python process take over the launcher's pid, so signals and pid checks
        // meet the fake engine itself. "$@" hands on the arguments that the harness passes to
        // `velkor`.
        testing::write_script(launcher, "exec " + python_program() + " -u '" + kSourceDir +
                                            "/engine/testdata/fake_engine.py' \"$@\"\n");
    }

    // The plan lists modes separated by commas, one for each engine start: with "hang,ok" the
    // first engine hangs and its replacement works.
    testing::HeadlessSession::Env env(const std::string& plan,
                                      testing::HeadlessSession::Env extra = {}) {
        testing::HeadlessSession::Env out = {{"HOME", home.path().string()},
                                             {"PATH", (home / "empty-path").string()},
                                             {"RAVIK_KERNEL_ROOT", (home / "kernel").string()},
                                             {"FAKE_ENGINE_DIR", home.path().string()},
                                             {"FAKE_ENGINE_PLAN", plan}};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }
    std::vector<json> log() { return testing::read_json_lines(home / "log"); }
    // Whether the engine with this start number has logged the method. Tests poll it to act at a
    // known moment of a run.
    bool received(int start, const std::string& method) {
        for (const auto& e : log()) {
            if (e["start"] == start && e.value("method", "") == method) return true;
        }
        return false;
    }
    // Collects the code from the whole log, across engine starts, so a run repeated on a second
    // engine would show up twice.
    std::vector<std::string> executed() {
        std::vector<std::string> out;
        for (const auto& e : log()) {
            if (e.contains("executed")) out.push_back(e["executed"]);
        }
        return out;
    }
};

struct BoundCase {
    const char* mode;
    std::string reply;  // the run's error, or its start when `prefix_only`
    bool prefix_only = false;
    bool run_ok = false;  // the engine survives and answers
};

// An empty subclass that adds the parameter to the fixture, so that TEST_P can use the launcher
// and the log.
class EngineOutputBeyondItsBounds : public FakeEngineWorld,
                                    public ::testing::WithParamInterface<BoundCase> {};

// Measured, not read off the code: the harness's peak memory while an engine floods it.
TEST_P(EngineOutputBeyondItsBounds, FailsTheRunInBoundedMemoryAndTheNextCallWorks) {
    const BoundCase& c = GetParam();
    EngineHarness harness(env(std::string(c.mode) + ",ok"));
    const json reply = harness.request("mcp_execute_run", {{"code", "x"}});
    // Read after the reply, yet it still covers the flood: the high-water mark does not fall when
    // memory is freed.
    const size_t peak = peak_rss_bytes(harness.pid());
    // The limit is 96 MiB, or 100663296 bytes, for the whole harness and not just for the flood's
    // share.
    EXPECT_LT(peak, size_t{96} << 20) << "peak resident memory " << (peak >> 20) << " MiB";
    if (c.run_ok) {
        EXPECT_EQ(reply["ok"], true) << reply.dump().substr(0, 500);
        EXPECT_EQ(reply["result"]["stdout"], "engine 1 ran: x");
        // Engine 1 again: a flood on standard error alone must not cost the engine its life.
        EXPECT_EQ(harness.request("mcp_get_manual")["result"], "manual of engine 1");
        return;
    }
    ASSERT_EQ(reply["ok"], false) << reply.dump().substr(0, 500);
    const std::string error = reply["error"];
    // The engine's output may be megabytes long, but the error shown to the user has to stay
    // short.
    EXPECT_LT(error.size(), 1000u);
    if (c.prefix_only) {
        EXPECT_TRUE(error.starts_with(c.reply)) << error;
    } else {
        EXPECT_EQ(error, c.reply);
    }
    // The engine that broke the bounds was discarded, and the next call started the second one in
    // the plan.
    EXPECT_EQ(harness.request("mcp_get_manual")["result"], "manual of engine 2");
}

// The cases cover a line without end, deep nesting in a framed body, a very wide value on a plain
// line, and two kinds of trouble on standard error that a run must survive.
INSTANTIATE_TEST_SUITE_P(
    Modes, EngineOutputBeyondItsBounds,
    ::testing::Values(
        BoundCase{"flood-stdout",
                  "Failed reading MCP stdout: line longer than the limit of 16777216 bytes"},
        BoundCase{"brackets",
                  "Invalid JSON-RPC payload in framed body: nested deeper than 64 levels"},
        BoundCase{"wide", R"(Invalid JSON-RPC line '{"jsonrpc":"2.0","id":3,"result":[{},{},)",
                  true},
        BoundCase{"flood-stderr", "", false, true}, BoundCase{"bad-stderr", "", false, true}),
    [](const auto& param_info) {
        std::string name = param_info.param.mode;
        // gtest does not allow a hyphen in a test name, so "flood-stdout" becomes "floodstdout".
        std::erase(name, '-');
        return name;
    });

TEST_F(FakeEngineWorld, CancelStopsAHungRunAndTheNextCallGetsAFreshEngine) {
    EngineHarness harness(env("hang,ok"));
    // With no run in progress, a cancel succeeds and does nothing.
    EXPECT_EQ(harness.request("mcp_cancel_run"),
              json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
    const json run_id = harness.send("mcp_execute_run", {{"code", "while True: pass"}});
    // The cancel must meet a run that the engine already has; sent earlier, it could find nothing
    // to stop.
    ASSERT_TRUE(testing::wait_until([&] { return received(1, "tools/call"); }));
    // The replies to the cancel and to the run may come in either order; whichever is not being
    // awaited is kept for the next reply().
    EXPECT_EQ(harness.request("mcp_cancel_run")["result"], nullptr);
    EXPECT_EQ(harness.reply(run_id),
              json({{"id", run_id}, {"ok", false}, {"error", "Run stopped."}}));
    EXPECT_EQ(harness.request("mcp_get_manual")["result"], "manual of engine 2");
}

// The harness's exit ends its engine and whatever the engine started.
TEST_F(FakeEngineWorld, ExitLeavesNoEngineOrHelperBehind) {
    EngineHarness harness(env("helper-ok"));
    EXPECT_EQ(harness.request("mcp_execute_run", {{"code", "x"}})["result"]["stdout"],
              "engine 1 ran: x");
    // -1 means not logged. The assertions below stop the test in that case, since kill() with pid
    // -1 would signal every process it may reach.
    pid_t engine = -1, helper = -1;
    for (const auto& e : log()) {
        if (e.contains("pid")) engine = e["pid"].get<pid_t>();
        if (e.contains("helper")) helper = e["helper"].get<pid_t>();
    }
    ASSERT_GT(engine, 0);
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(harness.finish());
    // Polled, because the two processes may take a moment to disappear after the harness has
    // exited.
    EXPECT_TRUE(testing::wait_until([&] {
        return testing::process_has_exited(engine) && testing::process_has_exited(helper);
    }));
    // Clears up after a failed expectation, so that the helper does not outlive the test.
    if (!testing::process_has_exited(helper)) ::kill(helper, SIGKILL);
}

TEST_F(FakeEngineWorld, ARunThatReachedTheEngineRunsOnce) {
    EngineHarness harness(env("garbage,ok"));
    EXPECT_EQ(harness.request("mcp_execute_run", {{"code", "beat()"}})["ok"], false);
    // The engine had run the code before its answer turned out unreadable. Sending the code again
    // could repeat its effects, so the run fails and the log shows it once.
    EXPECT_EQ(executed(), std::vector<std::string>{"beat()"});
    EXPECT_EQ(harness.request("mcp_get_manual")["result"], "manual of engine 2");
}

// Discovery also looks in system directories, which a private HOME and PATH do not hide, so tests
// that need a machine without an engine are skipped when this is true.
bool system_has_engine() {
    return testing::installed_on_machine("velkor") || testing::installed_on_machine("uvx");
}

TEST(EngineHeadless, NothingInstalledMeansTheSetupHint) {
    if (system_has_engine()) GTEST_SKIP() << "this machine has velkor or uvx in a system directory";
    TempDir home;
    fs::create_directories(home / "empty-path");
    EngineHarness harness({{"HOME", home.path().string()},
                           {"PATH", (home / "empty-path").string()},
                           {"RAVIK_KERNEL_ROOT", (home / "kernel").string()}});
    EXPECT_EQ(harness.request("mcp_execute_run", {{"code", "print(1)"}}),
              json({{"id", 1}, {"ok", false}, {"error", kNotInstalled}}));
    EXPECT_EQ(harness.request("mcp_get_manual"),
              json({{"id", 2}, {"ok", false}, {"error", kNotInstalled}}));
    EXPECT_TRUE(harness.children().empty());
    // The directory is expected to be missing because a failed discovery must leave no trace of a
    // start.
    EXPECT_FALSE(fs::exists(home / "kernel")) << "no engine was started";
}

// The first engine starts but does not serve the run, and the launcher is removed meanwhile. The
// retry looks for the tool again and finds nothing, so the user sees the setup hint and not the
// first engine's failure.
TEST(EngineHeadless, EngineUninstalledDuringAFailedRunReportsTheRediscoveryError) {
    if (system_has_engine()) GTEST_SKIP() << "this machine has velkor or uvx in a system directory";
    TempDir home;
    fs::create_directories(home / "empty-path");
    const fs::path launcher = home / ".local/bin/velkor";
    testing::write_script(launcher, "exec " + python_program() + " -u '" + kSourceDir +
                                        "/engine/testdata/fake_engine.py' \"$@\"\n");
    EngineHarness harness({{"HOME", home.path().string()},
                           {"PATH", (home / "empty-path").string()},
                           {"RAVIK_KERNEL_ROOT", (home / "kernel").string()},
                           {"FAKE_ENGINE_DIR", home.path().string()},
                           {"FAKE_ENGINE_PLAN", "deaf"},
                           {"FAKE_ENGINE_UNINSTALL", launcher.string()}});
    EXPECT_EQ(harness.request("mcp_execute_run", {{"code", "print(1)"}}),
              json({{"id", 1}, {"ok", false}, {"error", kNotInstalled}}));
    const auto log = testing::read_json_lines(home / "log");
    // An entry in the log proves that an engine did start, so the hint came from the second
    // discovery and not from the first.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front()["kernel_root"], (home / "kernel").string());
}

}  // namespace
}  // namespace tavlo
