/*
 * Runs the setup code against throwaway shell scripts and compares the exact log lines, progress
 * events and results that come back. The first group calls stream_command_output directly, to pin
 * how output is trimmed, ordered, split and capped. The fixtures then point HOME, PATH and TMPDIR
 * into a temporary directory, put fake tools there and call run_setup_sync, first with a local
 * installer script and then with the built-in one. What an installer does is steered through files
 * and environment variables, so these must be in place before each run. The last test sends the
 * same command through the headless harness and checks the JSON it emits.
 */
#include "environment/setup.h"

#include <gtest/gtest.h>

#include "base/scoped_env.h"
#include "environment/environment_test_support.h"
#include "tavlo_settings.h"

namespace tavlo {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// Keeps the events in arrival order. The sink captures this object by address, so the object must
// stay in place and outlive every call to the sink.
struct Collected {
    std::vector<SetupProgressEvent> events;
    SetupProgressSink sink() {
        return [this](const SetupProgressEvent& event) { events.push_back(event); };
    }
};

// Standard output is trimmed at both ends, while standard error keeps its indentation and loses
// just the line ending. Lines holding nothing but blanks are dropped from both streams.
TEST(SetupInstallerOutput, ForwardsNonBlankLinesStdoutTrimmedThenStderrAsIs) {
    TempDir dir;
    // The script writes its tail to standard output after the warnings, yet the tail must be
    // logged before them, because standard error is reported once standard output has ended. Both
    // streams also end without a newline, so a reader must still deliver an unfinished last line.
    write_script(dir / "installer.sh",
                 "printf 'Downloading\\r\\n\\n   \\r\\n  Installing bridge  \\r\\n'\n"
                 "printf '  warning: indented\\r\\n    \\nlast error' >&2\n"
                 "printf 'tail without newline'\n"
                 "exit 4\n");
    // The existing entry shows that output is appended to the caller's log rather than replacing
    // it.
    std::vector<std::string> logs{"earlier"};
    Collected collected;
    const auto ok =
        stream_command_output({"sh", {(dir / "installer.sh").string()}}, logs, collected.sink());
    // Two levels of outcome: the expected holds a value because the program started and was read
    // to its end, and that value is false because it exited with 4.
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(*ok);
    const std::vector<std::string> expected{"earlier",
                                            "Downloading",
                                            "Installing bridge",
                                            "tail without newline",
                                            "  warning: indented",
                                            "last error"};
    EXPECT_EQ(logs, expected);
    ASSERT_EQ(collected.events.size(), 5u);
    // The log begins with the earlier entry, which had no event, so event i pairs with expected[i
    // + 1]: five events against six log lines.
    for (size_t i = 0; i < collected.events.size(); ++i) {
        EXPECT_EQ(collected.events[i], (SetupProgressEvent{"install", "running", expected[i + 1]}));
    }
}

// Bytes that are not UTF-8 show as U+FFFD, and both streams are drained to their end: a reader
// that gave up would close its pipe, and the installer's next write (here, more than a pipe
// holds) would kill it mid-install.
TEST(SetupInstallerOutput, BytesThatAreNotUtf8AreReplacedAndTheInstallerRunsOn) {
    TempDir dir;
    // The numbers come to about 169 KB on standard error, written before the final line of
    // standard output. Reading standard output to its end first would therefore deadlock: the
    // script would block on a full error pipe and not reach its last echo. The set -e turns a
    // failed command into a nonzero exit.
    write_script(dir / "installer.sh",
                 "set -e\n"
                 "printf 'before\\nbad \\377 line\\n'\n"
                 "printf 'err \\376\\n' >&2\n"
                 "seq 1 30000 >&2\n"
                 "echo after\n"
                 "exit 0\n");
    std::vector<std::string> logs;
    // The empty sink is deliberate input: a caller may want just the log, and the lines must be
    // collected all the same.
    const auto ok = stream_command_output({"sh", {(dir / "installer.sh").string()}}, logs, {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(*ok) << "the installer did not run to its end";
    // The cap is 2000 lines over both streams together, plus one closing line that gives the
    // number left out. Three lines come from standard output, so 1997 places remain for standard
    // error.
    ASSERT_EQ(logs.size(), 2001u);
    EXPECT_EQ(logs[0], "before");
    EXPECT_EQ(logs[1], "bad \xEF\xBF\xBD line");
    EXPECT_EQ(logs[2], "after");
    EXPECT_EQ(logs[3], "err \xEF\xBF\xBD");
    EXPECT_EQ(logs[4], "1");
    // 3 + 30001 lines, 2000 shown.
    EXPECT_EQ(logs.back(), "Installer printed 28004 more lines that are not shown.");
}

TEST(SetupInstallerOutput, ProgramThatCannotStart) {
    std::vector<std::string> logs;
    // A program that cannot be started gives the error side of the expected, unlike one that runs
    // and fails, which gives false. Nothing is logged in that case.
    const auto ok = stream_command_output({"/nonexistent/sh", {}}, logs, {});
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(),
              "Failed to start installer process: No such file or directory (os error 2)");
    EXPECT_TRUE(logs.empty());
}

// A line without end arrives in pieces cut between characters; past the line cap, output is
// drained and counted.
TEST(SetupInstallerOutput, LongLinesAndEndlessOutputAreBounded) {
    std::vector<std::string> logs;
    // The octal escapes are the three UTF-8 bytes of one character, repeated 2000 times without a
    // newline, which makes 6000 bytes. The largest piece within 4096 bytes that ends between
    // characters is 1365 * 3 = 4095 bytes, leaving 1905 for the second piece.
    auto ok = stream_command_output(
        {"sh", {"-c", "i=0; while [ $i -lt 2000 ]; do printf '\342\202\254'; i=$((i+1)); done"}},
        logs, {});
    ASSERT_TRUE(ok) << ok.error();
    std::string joined;
    for (const auto& line : logs) {
        EXPECT_LE(line.size(), 4096u);
        EXPECT_EQ(line.size() % 3, 0u) << "cut inside a character";
        joined += line;
    }
    EXPECT_EQ(logs.size(), 2u);
    EXPECT_EQ(joined.size(), 6000u);

    logs.clear();
    // Standard error counts against the same cap: 2100 numbers and one error line make 2101, so
    // 101 are left out, the error line among them.
    ok = stream_command_output({"sh", {"-c", "seq 1 2100; echo oops >&2"}}, logs, {});
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(logs.size(), 2001u);
    EXPECT_EQ(logs[1999], "2000");
    EXPECT_EQ(logs.back(), "Installer printed 101 more lines that are not shown.");
}

// A sink that fails must not lose lines or stop the installer.
TEST(SetupInstallerOutput, FailingSinkIsIgnored) {
    std::vector<std::string> logs;
    const auto ok =
        stream_command_output({"sh", {"-c", "echo one; echo two"}}, logs,
                              [](const SetupProgressEvent&) { throw std::runtime_error("gone"); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(logs, (std::vector<std::string>{"one", "two"}));
}

// A temp home with a fake installer and doctor; run_setup_sync in this process.
class SetupRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips when a real doctor tool on the machine could answer in place of the fake, since
        // the result would then depend on the machine.
        if (auto found = testing::system_tool_in_the_way("ravik-doctor")) GTEST_SKIP() << *found;
        fs::create_directories(home_ / "empty-bin");
        fs::create_directories(home_ / "tmp");
        // The fakes live in .local/bin under this home, which PATH does not list, so the tests
        // also depend on setup looking there itself. TMPDIR lies inside the home so that leftover
        // downloads can be detected. With RAVIK_AGENT_PROJECT unset, the default project path is
        // derived from HOME.
        env_.set("HOME", home_.path().string())
            .set("PATH", (home_ / "empty-bin").string())
            .set("TMPDIR", (home_ / "tmp").string())
            .unset("RAVIK_AGENT_PROJECT")
            .unset("TAVLO_INSTALL_URL");
    }
    fs::path bin() const { return home_ / ".local" / "bin"; }
    // The status is pasted into JSON inside a single-quoted shell string, so it must be a plain
    // word without quotes or backslashes. The path given here is the one expected later as
    // agent_project_path.
    void doctor_says(const std::string& status) {
        write_script(bin() / "ravik-doctor",
                     "echo '{\"status\":\"" + status +
                         "\",\"project_file\":{\"connected\":true,\"path\":\"/p/Agent.flp\"}}'\n");
    }
    // Setting the variable makes setup run this script instead of the built-in one. A second call
    // overwrites the script, so one test can try several installers.
    void installer(const std::string& body) {
        write_script(home_ / "installer.sh", body);
        env_.set("TAVLO_INSTALL_SCRIPT", (home_ / "installer.sh").string());
    }
    TempDir home_;
    // Declared after home_ and so destroyed before it, while the directory its values point into
    // still exists.
    ScopedEnv env_;
};

TEST_F(SetupRun, LogHoldsBootstrapInstallerDoctorAndFinalLines) {
    installer("echo 'Installing engine'\necho 'Configuring Bridge'\n");
    doctor_says("not_ready");
    Collected collected;
    const auto result = run_setup_sync(collected.sink());
    ASSERT_TRUE(result) << result.error();
    const std::vector<std::string> logs{
        "Starting Tavlo 1-click setup...", "Installing engine", "Configuring Bridge",
        "Verifying FL Studio connection state...",
        "Setup complete. Open Ravik Agent.flp in FL Studio to connect."};
    EXPECT_EQ(result->logs, logs);
    const std::vector<SetupProgressEvent> events{{"bootstrap", "running", logs[0]},
                                                 {"install", "running", logs[1]},
                                                 {"install", "running", logs[2]},
                                                 {"doctor", "running", logs[3]},
                                                 {"complete", "ok", logs[4]}};
    EXPECT_EQ(collected.events, events);
    // Comparing dumped text pins the key order as well as the values. The doctor part is converted
    // from the result itself, so this checks where it sits, and its status is checked separately
    // below.
    EXPECT_EQ(json(*result).dump(), json({{"ok", true},
                                          {"steps",
                                           {{{"name", "Install Tavlo Engine & Bridge"},
                                             {"status", "ok"},
                                             {"detail",
                                              "Engine scripts, MIDI assignment, Ravik "
                                              "Agent.flp, and Ravik Bridge configured."}}}},
                                          {"logs", logs},
                                          {"agent_project_path", "/p/Agent.flp"},
                                          {"doctor", json(result->doctor)}})
                                        .dump());
    EXPECT_EQ(result->doctor.status, "not_ready");
}

// The final status follows the installer's exit code alone, while the final text looks at the
// doctor first. With exit 1 and a doctor saying ok, the status is therefore error but the text
// still says connected. The exit code decides the text when the doctor gives no ok.
TEST_F(SetupRun, FinalReport) {
    struct Case {
        int installer_exit;
        const char* doctor;  // nullptr: no doctor tool at all
        const char* status;
        const char* line;
    } cases[] = {
        {0, "ok", "ok", "FL Studio is connected and ready!"},
        {1, "ok", "error", "FL Studio is connected and ready!"},
        {0, "not_ready", "ok", "Setup complete. Open Ravik Agent.flp in FL Studio to connect."},
        {0, nullptr, "ok", "Setup complete. Open Ravik Agent.flp in FL Studio to connect."},
        {1, "not_ready", "error", "Setup encountered an error. Check logs below."},
    };
    for (const auto& c : cases) {
        const std::string label =
            std::to_string(c.installer_exit) + "/" + (c.doctor ? c.doctor : "none");
        installer("exit " + std::to_string(c.installer_exit) + "\n");
        // All cases share one home, so the previous doctor must go. Otherwise the case without a
        // doctor would find the not_ready script of the case before it and report its project
        // path.
        fs::remove(bin() / "ravik-doctor");
        if (c.doctor) doctor_says(c.doctor);
        Collected collected;
        const auto result = run_setup_sync(collected.sink());
        ASSERT_TRUE(result) << label << ": " << result.error();
        EXPECT_EQ(result->ok, c.installer_exit == 0) << label;
        ASSERT_EQ(result->steps.size(), 1u);
        EXPECT_EQ(result->steps[0].status, c.installer_exit == 0 ? "ok" : "error") << label;
        if (c.installer_exit != 0) {
            EXPECT_EQ(result->steps[0].detail,
                      "Installer reported an issue. Close FL Studio and retry setup.");
        }
        ASSERT_FALSE(collected.events.empty());
        EXPECT_EQ(collected.events.back(), (SetupProgressEvent{"complete", c.status, c.line}))
            << label;
        EXPECT_EQ(result->logs.back(), c.line) << label;
        // Without a doctor report the default agent project is named.
        EXPECT_EQ(
            result->agent_project_path,
            c.doctor ? "/p/Agent.flp"
                     : (home_ / "Documents/Image-Line/FL Studio/Projects/Ravik Agent.flp").string())
            << label;
    }
}

// The built-in script against a fake curl (driven by files in HOME) and a fake runner.
class BuiltInInstaller : public SetupRun {
  protected:
    // The host must match the pattern in the fake curl, which tells the two downloads apart by
    // URL.
    static constexpr const char* kInstallUrl = "https://install.test/tavlo.sh";
    void SetUp() override {
        SetupRun::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // derived setup would carry on in an environment that was not prepared.
        if (IsSkipped()) return;
        env_.unset("TAVLO_INSTALL_SCRIPT").set("TAVLO_INSTALL_URL", kInstallUrl);
        // Each call is logged as one line with a bar after every argument, so a test can search
        // for a whole argument between bars. The fake then reads the mode file for the kind of
        // download. Exit 22 is curl's code for an HTTP error under -f, and 18 its code for a
        // transfer that broke off, here with a partial file left behind.
        write_script(bin() / "curl",
                     "printf '%s|' \"$@\" >> \"$HOME/curl.log\"; echo >> \"$HOME/curl.log\"\n"
                     "out=; url=\n"
                     "while [ $# -gt 0 ]; do case \"$1\" in -o) out=$2; shift;; https://*) "
                     "url=$1;; esac; shift; done\n"
                     "case \"$url\" in https://install.test/*) kind=install;; *) kind=uv;; esac\n"
                     "case \"$(cat \"$HOME/$kind.mode\")\" in\n"
                     "  fail) exit 22;;\n"
                     "  empty) : > \"$out\";;\n"
                     "  partial) echo 'echo SHOULD-NOT-RUN' > \"$out\"; exit 18;;\n"
                     "  serve) cp \"$HOME/$kind.body\" \"$out\";;\n"
                     "esac\n");
        // The runner: answers the doctor, and stands in for ravik-install.
        write_file(home_ / "uvx.fake",
                   "#!/bin/sh\ncase \"$*\" in *ravik-doctor) echo '{\"status\":\"ok\"}';;\n"
                   "*) echo \"ravik-install via uvx: $*\";; esac\n");
        // Running this body copies the fake runner into place, so a runner that was absent at the
        // start of setup appears halfway through, as a real uv installation would provide one.
        write_file(home_ / "uv.body",
                   "mkdir -p \"$HOME/.local/bin\"\ncp \"$HOME/uvx.fake\" \"$HOME/.local/bin/uvx\"\n"
                   "chmod +x \"$HOME/.local/bin/uvx\"\necho 'uv installed'\n");
        write_file(home_ / "install.body", "echo 'published installer ran'\n");
    }
    // Call this before a run, since the fake curl reads both files. Each value is fail, empty,
    // partial or serve.
    void modes(const std::string& install, const std::string& uv) {
        write_file(home_ / "install.mode", install);
        write_file(home_ / "uv.mode", uv);
    }
    // Puts the runner in place beforehand, so that the fallback has no need to install uv. The
    // execute permission is set separately because the runner is started as a program.
    void install_runner() {
        write_file(bin() / "uvx", read_file(home_ / "uvx.fake"));
        fs::permissions(bin() / "uvx", fs::perms::owner_all);
    }
    std::vector<std::string> curl_calls() {
        std::vector<std::string> calls;
        std::istringstream in(read_file(home_ / "curl.log"));
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }
    // Drops one line at the front and two at the end, so a log of six lines yields three. The log
    // must hold at least three lines, and exactly three gives an empty result.
    std::vector<std::string> installer_lines(const SetupResult& result) {
        // Between the bootstrap line and the doctor line.
        return {result.logs.begin() + 1, result.logs.end() - 2};
    }
    bool temp_dir_empty() { return fs::is_empty(home_ / "tmp"); }
};

// Follows the longest path: the install script fails to download, no runner exists, the uv
// installer is fetched and run, and the runner it creates then runs ravik-install. The last line
// is the fake runner echoing its arguments, which pins the command line.
TEST_F(BuiltInInstaller, DownloadFailsWithoutRunnerInstallsUvThenRunsRavikInstall) {
    modes("fail", "serve");
    const auto result = run_setup_sync({});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(installer_lines(*result),
              (std::vector<std::string>{
                  "Installing uv runtime...", "uv installed", "Running ravik-install...",
                  "ravik-install via uvx: --python 3.12 --from velkor ravik-install"}));
    const auto calls = curl_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The prefix fixes the options and shows the URL arriving as a single argument. The option
    // --proto =https keeps curl to HTTPS, and -f turns an HTTP error page into a failed download
    // rather than a script to run.
    EXPECT_TRUE(
        calls[0].starts_with("--proto|=https|--tlsv1.2|-fsSL|" + std::string(kInstallUrl) + "|-o|"))
        << calls[0];
    EXPECT_TRUE(calls[1].starts_with("--proto|=https|--tlsv1.2|-LsSf|" +
                                     std::string(settings::kUvInstallerUrl) + "|-o|"))
        << calls[1];
    // Both downloads went to temporary files, which are gone afterwards.
    for (const auto& call : calls) {
        EXPECT_NE(call.find("|-o|" + (home_ / "tmp").string() + "/tavlo-"), std::string::npos)
            << call;
    }
    EXPECT_TRUE(temp_dir_empty());
    // The freshly installed runner also answers the doctor.
    EXPECT_EQ(result->logs.back(), "FL Studio is connected and ready!");
}

// Here curl exits with zero but leaves an empty file. That must count as a failed download,
// because a shell given an empty script would succeed without installing anything.
TEST_F(BuiltInInstaller, EmptyDownloadWithRunnerPresentSkipsUv) {
    modes("empty", "serve");
    install_runner();
    const auto result = run_setup_sync({});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(installer_lines(*result),
              (std::vector<std::string>{
                  "Running ravik-install...",
                  "ravik-install via uvx: --python 3.12 --from velkor ravik-install"}));
    EXPECT_EQ(curl_calls().size(), 1u);
    EXPECT_TRUE(temp_dir_empty());
}

TEST_F(BuiltInInstaller, PublishedScriptRunsWhenDownloaded) {
    // The uv download is set to fail, so a wrong turn into the fallback would show up as extra
    // lines and a failed result. No doctor can answer here either, and the result is still ok
    // because it depends on the installer alone.
    modes("serve", "fail");
    const auto result = run_setup_sync({});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(installer_lines(*result), (std::vector<std::string>{"published installer ran"}));
    EXPECT_TRUE(temp_dir_empty());
}

// A uv installer whose download breaks off is never run, and the setup fails.
TEST_F(BuiltInInstaller, IncompleteUvDownloadIsNotRun) {
    // No runner is installed, so the fallback depends on the uv download. The partial file holds a
    // valid echo command, and its text would appear among the installer lines if it were run.
    modes("fail", "partial");
    const auto result = run_setup_sync({});
    // A failed installer is still a completed setup run: the result is present and its ok field is
    // false.
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(installer_lines(*result), (std::vector<std::string>{"Installing uv runtime..."}));
    EXPECT_TRUE(temp_dir_empty());
}

// The URL reaches curl as one literal argument, whatever shell syntax it holds.
TEST_F(BuiltInInstaller, UrlIsNeverInterpretedByTheShell) {
    modes("empty", "serve");
    install_runner();
    // Mixes command substitution, variables, ampersands, both kinds of quote and backticks, so
    // quoting that handles just one of them would alter the logged argument. An expanded
    // substitution would also create the PWNED file in HOME.
    const std::string url = "https://install.test/a.sh?x=$(touch $HOME/PWNED)&y=\"q\"&z='`id`'";
    env_.set("TAVLO_INSTALL_URL", url);
    const auto result = run_setup_sync({});
    ASSERT_TRUE(result) << result.error();
    const auto calls = curl_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("|" + url + "|-o|"), std::string::npos) << calls[0];
    EXPECT_FALSE(fs::exists(home_ / "PWNED"));
}

// Empty variables count as unset: the built-in script runs, with the built-in URL.
TEST_F(BuiltInInstaller, EmptyVariablesMeanTheBuiltInScriptAndUrl) {
    env_.set("TAVLO_INSTALL_SCRIPT", "").set("TAVLO_INSTALL_URL", "");
    modes("fail", "serve");
    install_runner();
    const auto result = run_setup_sync({});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    const auto calls = curl_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("|" + std::string(settings::kInstallScriptUrl) + "|-o|"),
              std::string::npos)
        << calls[0];
}

// An install URL that is not HTTPS is never fetched: the log says why, then the fallback runs.
TEST_F(BuiltInInstaller, NonHttpsUrlIsRefusedWithALine) {
    // Both downloads would succeed if tried, so the fallback lines can come only from the refusal.
    // The third URL has a leading space and is refused too, which shows that the value is not
    // trimmed first.
    modes("serve", "serve");
    install_runner();
    for (const std::string url :
         {"http://install.test/tavlo.sh", "install.test/tavlo.sh", " https://install.test/x"}) {
        env_.set("TAVLO_INSTALL_URL", url);
        const auto result = run_setup_sync({});
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->ok) << url;
        const std::vector<std::string> head{
            "Starting Tavlo 1-click setup...", "Install URL must use https://: " + url,
            "Running ravik-install...",
            "ravik-install via uvx: --python 3.12 --from velkor ravik-install"};
        // Guards the iterator range below, which needs at least four entries.
        ASSERT_GE(result->logs.size(), head.size());
        EXPECT_EQ(std::vector<std::string>(result->logs.begin(), result->logs.begin() + 4), head);
        EXPECT_TRUE(curl_calls().empty()) << url;
    }
    // The scheme is compared as curl does, without regard to case.
    env_.set("TAVLO_INSTALL_URL", "HTTPS://install.test/tavlo.sh");
    const auto upper = run_setup_sync({});
    ASSERT_TRUE(upper) << upper.error();
    // The curl log is not cleared between runs, so a count of one also confirms that the three
    // refused URLs added no call.
    EXPECT_EQ(curl_calls().size(), 1u);
    EXPECT_EQ(upper->logs[1].find("Install URL must use"), std::string::npos) << upper->logs[1];
}

// The command through the harness: events in report order, then the result.
TEST(SetupCommand, EmitsProgressEventsInOrderThroughTheHarness) {
    if (auto found = testing::system_tool_in_the_way("ravik-doctor")) GTEST_SKIP() << *found;
    TempDir home;
    fs::create_directories(home / "empty-bin");
    write_script(home / "installer.sh", "echo first\necho '  oops' >&2\necho second\n");
    write_script(home / ".local" / "bin" / "ravik-doctor", "echo '{\"status\":\"ok\"}'\n");
    // The environment is handed to the harness instead of being set through a fixture, so it
    // repeats the parts of the fixture's setup that this run needs.
    const auto lines = testing::run_headless(
        {{"HOME", home.path().string()},
         {"PATH", (home / "empty-bin").string()},
         {"RAVIK_AGENT_PROJECT", ""},
         {"TAVLO_INSTALL_SCRIPT", (home / "installer.sh").string()}},
        {{{"id", "s"}, {"command", "run_one_click_setup"}, {"args", json::object()}}});
    const std::vector<std::tuple<std::string, std::string, std::string>> expected{
        {"bootstrap", "running", "Starting Tavlo 1-click setup..."},
        {"install", "running", "first"},
        {"install", "running", "second"},
        {"install", "running", "  oops"},
        {"doctor", "running", "Verifying FL Studio connection state..."},
        {"complete", "ok", "FL Studio is connected and ready!"},
    };
    // Six events and then one reply, seven lines in all. The indented error line is written
    // between the other two but reported after them, so the order seen here is the report order,
    // not the order of writing.
    ASSERT_EQ(lines.size(), expected.size() + 1) << json(lines).dump();
    std::vector<std::string> logged;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [step, status, line] = expected[i];
        EXPECT_EQ(lines[i],
                  json({{"event", "setup-progress"},
                        {"payload", {{"step", step}, {"status", status}, {"line", line}}}}));
        logged.push_back(line);
    }
    const json& reply = lines.back();
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["ok"], true);
    // The log in the reply must match the lines already sent as events, so a page that missed the
    // events can rebuild the same text from the result.
    EXPECT_EQ(reply["result"]["logs"], logged);
    EXPECT_EQ(reply["result"]["doctor"]["status"], "ok");
    // Keys in their fixed order.
    std::vector<std::string> keys;
    for (const auto& item : reply["result"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ok", "steps", "logs", "agent_project_path", "doctor"}));
}

}  // namespace
}  // namespace tavlo
