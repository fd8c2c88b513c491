// The engine commands end to end: build/tavlo-headless against the studio simulator and its
// engine stand-in, found through tool discovery as a producer's machine would find them.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

constexpr auto kReplyDeadline = std::chrono::seconds(60);

const std::string kSourceDir = TAVLO_SOURCE_DIR;
const char* kNotInstalled =
    "FL Studio engine (uvx / velkor) is not installed yet. Click 'Set Up FL Studio Automatically' "
    "first.";

// The harness as a child: one request at a time, each reply awaited with a deadline, and the
// engines it started cleaned up with it.
class EngineHarness {
  public:
    explicit EngineHarness(const testing::HeadlessSession::Env& env) : session_(env) {
        if (!session_.process()) throw std::runtime_error("cannot start the headless harness");
    }
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;
    ~EngineHarness() {
        const auto engines = children();
        session_.close_input();
        // End of input ends the harness, which discards its engine; whatever is left when it
        // does not end in time is killed here.
        if (!testing::exits_within(*session_.process(), std::chrono::seconds(20))) {
            (void)session_.process()->kill();
        }
        for (pid_t engine : engines) {
            if (!testing::process_has_exited(engine)) ::kill(engine, SIGKILL);
        }
    }

    pid_t pid() { return session_.process()->pid(); }

    // Live processes started by the harness (its engines).
    std::vector<pid_t> children() {
        std::vector<pid_t> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = testing::read_file(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == pid() && state != 'Z') out.push_back(std::stoi(name));
        }
        return out;
    }

    json request(const std::string& command, const json& args = json::object()) {
        const json id = next_id_++;
        if (!session_.send_line(json{{"id", id}, {"command", command}, {"args", args}}.dump())) {
            throw std::runtime_error("harness stdin closed");
        }
        const auto deadline = std::chrono::steady_clock::now() + kReplyDeadline;
        for (;;) {
            const auto line = session_.next_text(deadline);
            if (!line) {
                ADD_FAILURE() << "no reply to " << command;
                return json{{"ok", false}, {"error", "no reply"}};
            }
            if (json reply = json::parse(*line); reply.contains("id") && reply["id"] == id) {
                return reply;
            }
        }
    }

  private:
    testing::HeadlessSession session_;
    int next_id_ = 1;
};

// A private HOME with the studio simulator running in it and `velkor` installed in
// ~/.local/bin, where tool discovery looks first.
class StudioWorld : public ::testing::Test {
  protected:
    TempDir home;
    fs::path kernel = home / "kernel";
    std::optional<ChildProcess> studio;

    void SetUp() override {
        fs::create_directories(home / "empty-path");
        fs::create_directories(home / ".local/bin");
        fs::create_symlink(kSourceDir + "/dev/bin/velkor", home / ".local/bin/velkor");
        auto spawned = ChildProcess::spawn({
            .program = "/bin/sh",
            .args = {"-c", "exec \"$0\" \"$1\" serve >\"$HOME/studio.log\" 2>&1", python_program(),
                     kSourceDir + "/dev/studio/studio.py"},
            .env = {{"HOME", home.path().string()}},
        });
        ASSERT_TRUE(spawned) << spawned.error();
        studio.emplace(std::move(*spawned));
        auto ready = run_and_capture(
            {.program = python_program(),
             .args = {kSourceDir + "/dev/studio/studio.py", "wait-ready", "--timeout", "30"},
             .env = {{"HOME", home.path().string()}}});
        ASSERT_TRUE(ready && ready->status.success()) << testing::read_file(home / "studio.log");
    }

    void TearDown() override {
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

json run(EngineHarness& harness, const std::string& code) {
    json reply = harness.request("mcp_execute_run", {{"code", code}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("result", json());
}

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
    EXPECT_EQ(harness.children(), engines) << "the same engine serves every run";

    const json raised = run(harness, "x = 1\nraise ValueError('no such pattern')");
    EXPECT_EQ(raised["outcome"], "error");
    ASSERT_TRUE(raised["traceback"].is_string()) << raised.dump();
    EXPECT_NE(raised["traceback"].get<std::string>().find("ValueError: no such pattern"),
              std::string::npos);

    ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([&] { return testing::process_has_exited(engines[0]); }));
    const json after_kill = run(harness, "print(fl.tempo)");
    EXPECT_EQ(after_kill["outcome"], "ok");
    EXPECT_EQ(after_kill["stdout"], "142.0\n");
    const auto replaced = harness.children();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0], engines[0]);

    const json render = run(harness, "print(fl.render(bars=1))");
    ASSERT_TRUE(render["render_wav_path"].is_string()) << render.dump();
    const fs::path rendered = render["render_wav_path"].get<std::string>();
    EXPECT_EQ(rendered.parent_path(), kernel / "renders");
    EXPECT_TRUE(fs::is_regular_file(rendered));
    EXPECT_TRUE(render["render_preview_base64"].is_string());
    EXPECT_EQ(render["render_mime_type"], "audio/wav");
}

TEST_F(StudioWorld, EngineDyingInARunIsReplacedAndTheRunRetried) {
    // The stand-in engine exits on its second call; its replacement answers the retry.
    EngineHarness harness(harness_env({{"VELKOR_DIE_AFTER_CALLS", "2"}}));
    EXPECT_EQ(run(harness, "fl.tempo = 99")["outcome"], "ok");
    const auto first = harness.children();
    const json retried = run(harness, "print(fl.tempo)");
    EXPECT_EQ(retried["outcome"], "ok");
    EXPECT_EQ(retried["stdout"], "99.0\n");
    const auto now = harness.children();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now, first);
}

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
    EXPECT_FALSE(fs::exists(home / "kernel")) << "no engine was started";
}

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
                           {"FAKE_ENGINE_PLAN", "die"},
                           {"FAKE_ENGINE_REMOVE_ON_DEATH", launcher.string()}});
    EXPECT_EQ(harness.request("mcp_execute_run", {{"code", "print(1)"}}),
              json({{"id", 1}, {"ok", false}, {"error", kNotInstalled}}));
    const auto log = testing::read_json_lines(home / "log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front()["kernel_root"], (home / "kernel").string());
}

}  // namespace
}  // namespace tavlo
