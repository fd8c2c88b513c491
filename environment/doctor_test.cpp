/*
 * Covers the doctor at two levels. The DoctorReport tests feed text straight to parse_doctor_json
 * and resolve_active_project_path, and compare the records or their JSON form. The DoctorCommand
 * tests put small shell scripts where the real tool or its runner would be, send check_fl_doctor
 * to the headless harness and inspect the reply, so they also exercise command lookup, output
 * limits, process clean-up and standard input. Each command test works in its own temporary home,
 * which decides both where the tool is found and where the default project lies.
 */
#include "environment/doctor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/scoped_env.h"
#include "environment/environment_test_support.h"

namespace tavlo {
namespace {

using testing::read_file;
using testing::reply_for;
using testing::run_headless;
using testing::TempDir;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// Must not exist on the machine running the tests: an existing default project would make every
// record count as installed and break the cases that expect false.
const fs::path kDefault =
    "/nonexistent-home/Documents/Image-Line/FL Studio/Projects/Ravik Agent.flp";

// The placeholder the parser puts in for a missing or unreadable plane; its two texts must match
// those in doctor.cpp.
json unavailable() {
    return PlaneStatus::disconnected("Unavailable", "Check FL Studio setup").to_json();
}

// Expected plane in the form the page receives, with both pid fields null, as in the records built
// without a report.
json plane(bool connected, json detail, json fix, json path) {
    return json{{"connected", connected}, {"detail", detail},  {"fix", fix},
                {"path", path},           {"fl_pid", nullptr}, {"fl_pid_alive", nullptr}};
}

// Kept on one line because the report is searched for line by line among log output. It mixes an
// object plane holding an unknown key, a positional plane of four entries, a bridge without a path
// and a stem_split of the wrong type, which has to come out as null.
const std::string kReport =
    R"({"status":"ok","control_plane":{"connected":true,"detail":"engine up","fl_pid":4242,"fl_pid_alive":true,"extra":1},)"
    R"("note_plane":[false,"waiting",null,null],"project_file":{"connected":true,"path":"/p/Song.flp"},)"
    R"("bridge":{"installed":true,"sha256":"ab"},"sound_search":"ready","stem_split":7})";

// The last line wrapped in braces is the only candidate: when it is "{oops}", the good report
// above it is not tried. "bye {not json" has no closing brace and is ignored. A report spread over
// several lines is read only when nothing else surrounds it.
TEST(DoctorReport, FindsTheReportAmongLogLines) {
    struct Case {
        const char* label;
        std::string output;
        bool parsed;
    } cases[] = {
        {"alone", kReport, true},
        {"after log lines", "starting doctor\r\nchecking FL\n" + kReport + "\r\n", true},
        {"before log lines", "log\n  " + kReport + "  \nbye {not json\n\n", true},
        {"multi-line alone",
         "{\n  \"status\": \"ok\",\n  \"control_plane\": {\"connected\": true}\n}", true},
        {"multi-line with logs", "log\n{\n  \"status\": \"ok\"\n}\ndone", false},
        {"last object line is not JSON", kReport + "\n{oops}", false},
        {"no JSON at all", "just text", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto record = parse_doctor_json(c.output, kDefault);
        EXPECT_EQ(record.has_value(), c.parsed) << c.label;
    }
    const auto record = parse_doctor_json("log\n" + kReport + "\nmore log", kDefault);
    ASSERT_TRUE(record);
    // Key order and null-for-absent form exactly as the page receives it.
    EXPECT_EQ(
        record->to_json().dump(),
        R"({"status":"ok","installed":true,)"
        R"("control_plane":{"connected":true,"detail":"engine up","fix":null,"path":null,"fl_pid":4242,"fl_pid_alive":true},)"
        R"("note_plane":{"connected":false,"detail":"waiting","fix":null,"path":null,"fl_pid":null,"fl_pid_alive":null},)"
        R"("project_file":{"connected":true,"detail":null,"fix":null,"path":"/p/Song.flp","fl_pid":null,"fl_pid_alive":null},)"
        R"("bridge":{"installed":true,"path":"","source":null,"sha256":"ab"},)"
        R"("sound_search":"ready","stem_split":null,"project_path":"/p/Song.flp"})");
}

// Each bad control plane must become the placeholder while the record itself survives. The two pid
// cases sit on either side of the 32-bit limit: 4294967295 is kept and 4294967296 is refused. The
// positional case fills all six entries, and the too-long one has seven.
TEST(DoctorReport, DegradesPlanesOneByOne) {
    struct Case {
        const char* label;
        std::string report;
        json control_plane;
    } cases[] = {
        {"no connected", R"({"control_plane":{"detail":"x"}})", unavailable()},
        {"negative pid", R"({"control_plane":{"connected":true,"fl_pid":-1}})", unavailable()},
        {"pid beyond 32 bits", R"({"control_plane":{"connected":true,"fl_pid":4294967296}})",
         unavailable()},
        {"fractional pid", R"({"control_plane":{"connected":true,"fl_pid":5.0}})", unavailable()},
        {"detail of wrong type", R"({"control_plane":{"connected":true,"detail":3}})",
         unavailable()},
        {"plane as a string", R"({"control_plane":"up"})", unavailable()},
        {"array too long", R"({"control_plane":[true,null,null,null,null,null,1]})", unavailable()},
        {"largest pid", R"({"control_plane":{"connected":true,"fl_pid":4294967295}})",
         json{{"connected", true},
              {"detail", nullptr},
              {"fix", nullptr},
              {"path", nullptr},
              {"fl_pid", 4294967295u},
              {"fl_pid_alive", nullptr}}},
        {"positional array", R"({"control_plane":[true,"d","f","/x.flp",12,false]})",
         json{{"connected", true},
              {"detail", "d"},
              {"fix", "f"},
              {"path", "/x.flp"},
              {"fl_pid", 12},
              {"fl_pid_alive", false}}},
    };
    for (const auto& c : cases) {
        const auto record = parse_doctor_json(c.report, kDefault);
        ASSERT_TRUE(record) << c.label;
        EXPECT_EQ(record->control_plane.to_json(), c.control_plane) << c.label;
        EXPECT_EQ(record->status, "not_ready") << c.label;
        // The other planes are missing from these reports.
        EXPECT_EQ(record->note_plane.to_json(), unavailable()) << c.label;
    }
}

// Apart from the two negative bridge cases and the numeric status, each report carries a single
// sign of installation, to show that it suffices by itself. A bridge without its installed flag is
// unreadable and becomes null, so it counts for nothing.
TEST(DoctorReport, FieldsAndInstalledRule) {
    struct Case {
        const char* label;
        std::string report;
        bool installed;
        json bridge;
    } cases[] = {
        {"ok without bridge or project", R"({"status":"ok"})", true, nullptr},
        {"not ready and nothing", R"({"status":"broken","bridge":{"installed":false,"path":"/b"}})",
         false,
         json{{"installed", false}, {"path", "/b"}, {"source", nullptr}, {"sha256", nullptr}}},
        {"bridge installed", R"({"status":"no","bridge":{"installed":true,"source":"s"}})", true,
         json{{"installed", true}, {"path", ""}, {"source", "s"}, {"sha256", nullptr}}},
        {"bridge unreadable", R"({"bridge":{"path":"/b"}})", false, nullptr},
        {"bridge of another type", R"({"bridge":true})", false, nullptr},
        {"control plane connected", R"({"control_plane":{"connected":true}})", true, nullptr},
        {"note plane connected", R"({"note_plane":[true]})", true, nullptr},
        {"status not a string", R"({"status":1})", false, nullptr},
    };
    for (const auto& c : cases) {
        const auto record = parse_doctor_json(c.report, kDefault);
        ASSERT_TRUE(record) << c.label;
        EXPECT_EQ(record->installed, c.installed) << c.label;
        EXPECT_EQ(record->to_json()["bridge"], c.bridge) << c.label;
    }
}

// 42 is valid JSON, so there is a record, but it is not an object and every key lookup misses.
// This marks the border with plain text, which gives no record at all.
TEST(DoctorReport, BareNumberIsARecordWithNothingReadable) {
    const auto record = parse_doctor_json("  42 \n", kDefault);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "not_ready");
    EXPECT_FALSE(record->installed);
    EXPECT_EQ(record->control_plane.to_json(), unavailable());
    EXPECT_EQ(record->note_plane.to_json(), unavailable());
    EXPECT_FALSE(record->bridge);
    // A missing project plane still names the default project.
    auto project = unavailable();
    project["path"] = kDefault.string();
    EXPECT_EQ(record->project_file.to_json(), project);
    EXPECT_EQ(record->project_path, kDefault.string());
}

TEST(DoctorReport, ProjectPathFromTheProjectPlane) {
    TempDir dir;
    // The space in the directory name matters: splitting the detail text at spaces would lose the
    // start of this path.
    const fs::path existing = dir / "My Songs" / "Beat.flp";
    write_file(existing, "flp");
    const fs::path missing = dir / "gone.flp";
    // The project_path column is what the record must settle on, and installed follows from
    // whether that file exists. The upper-case path is not accepted as the project, yet it stays
    // in the plane as reported.
    struct Case {
        const char* label;
        json project_file;
        std::string project_path;
        bool installed;
    } cases[] = {
        {"missing .flp path is still taken",
         {{"connected", false}, {"path", missing.string()}},
         missing.string(),
         false},
        {"upper-case extension is not",
         {{"connected", false}, {"path", (dir / "X.FLP").string()}},
         kDefault.string(),
         false},
        {"existing file as detail",
         {{"connected", false}, {"detail", "  " + existing.string() + "\n"}},
         existing.string(),
         true},
        {"path inside a sentence",
         {{"connected", false},
          {"detail", "Loaded " + existing.string() + " (2 tracks), other.flp"}},
         existing.string(),
         true},
        {"sentence naming a missing file",
         {{"connected", false}, {"detail", "Loaded " + missing.string() + " now"}},
         kDefault.string(),
         false},
        {"drive letter that does not exist here",
         {{"connected", false}, {"detail", "at C:\\Users\\a\\x.flp"}},
         kDefault.string(),
         false},
    };
    for (const auto& c : cases) {
        // The status is "no" and there is no bridge or connected plane, so the existence of the
        // project file alone decides installed.
        const json report{{"status", "no"}, {"project_file", c.project_file}};
        const auto record = parse_doctor_json(report.dump(), kDefault);
        ASSERT_TRUE(record) << c.label;
        EXPECT_EQ(record->project_path, c.project_path) << c.label;
        EXPECT_EQ(record->installed, c.installed) << c.label;
        // A plane without a path gets the project path.
        EXPECT_EQ(record->project_file.path, c.project_file.contains("path")
                                                 ? c.project_file["path"].get<std::string>()
                                                 : c.project_path)
            << c.label;
    }
}

TEST(DoctorReport, ResolvesTheActiveProject) {
    TempDir dir;
    const fs::path existing = dir / "Beat.flp";
    write_file(existing, "flp");
    ScopedEnv env;
    // Points the default project into the temporary directory. The file is never created, which
    // shows that the fallback is returned without an existence check.
    env.set("RAVIK_AGENT_PROJECT", (dir / "Default.flp").string());

    EXPECT_EQ(resolve_active_project_path(std::nullopt), dir / "Default.flp");

    DoctorStatus doctor;
    doctor.project_path = existing.string();
    EXPECT_EQ(resolve_active_project_path(doctor), existing);

    // Not existing: the plane decides, here through its .flp path taken unchecked.
    doctor.project_path = (dir / "gone.flp").string();
    doctor.project_file.path = (dir / "gone.flp").string();
    EXPECT_EQ(resolve_active_project_path(doctor), dir / "gone.flp");

    // Replacing the whole plane also drops the path set above, so the file now has to be found
    // inside the sentence. project_path still names the missing file and is passed over.
    doctor.project_file = PlaneStatus::disconnected("Project " + existing.string() + " open", "");
    EXPECT_EQ(resolve_active_project_path(doctor), existing);

    // With no usable project_path and no ".flp" in the detail, the default project is what
    // remains.
    doctor.project_file = PlaneStatus::disconnected("nothing here", "");
    EXPECT_EQ(resolve_active_project_path(doctor), dir / "Default.flp");
}

// The doctor command end to end: the harness runs with a temp HOME and a PATH holding no tools.
class DoctorCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cases depend on which program answers to this name, so they are skipped, with the
        // reason shown, when the support code reports one in the way.
        if (auto found = testing::system_tool_in_the_way("ravik-doctor")) GTEST_SKIP() << *found;
        fs::create_directories(home_ / "empty-bin");
    }
    // Not on the PATH given to the harness, so scripts placed here are found only because the
    // command lookup searches this directory itself.
    fs::path bin() const { return home_ / ".local" / "bin"; }
    fs::path default_project() const {
        return home_ / "Documents" / "Image-Line" / "FL Studio" / "Projects" / "Ravik Agent.flp";
    }
    // PATH names a directory that exists but is empty, and RAVIK_AGENT_PROJECT is set to an empty
    // string so that a value from the developer's shell cannot apply; the default project then
    // lies under HOME.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", home_.path().string()},
                {"PATH", (home_ / "empty-bin").string()},
                {"RAVIK_AGENT_PROJECT", ""}};
    }
    json doctor() {
        const auto lines = run_headless(
            env(), {{{"id", 0}, {"command", "check_fl_doctor"}, {"args", json::object()}}});
        const json reply = reply_for(lines, 0);
        // The command succeeds even when the doctor does not: a missing or failing tool is
        // described inside the result, never as a failed reply.
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["result"];
    }
    TempDir home_;
};

// Compares the whole result, so an added or missing key fails the test as well as a wrong value.
TEST_F(DoctorCommand, NotInstalled) {
    const std::string project = default_project().string();
    json expected{
        {"status", "not_ready"},
        {"installed", false},
        {"control_plane",
         plane(false, "FL Studio engine is not installed yet.",
               "Click 'Set Up FL Studio Automatically' to install the engine and Bridge.",
               nullptr)},
        {"note_plane", plane(false, "Ravik Bridge is not installed.",
                             "Run 1-click setup with FL Studio closed.", nullptr)},
        {"project_file",
         plane(false, project, "Run 1-click setup to create Ravik Agent.flp.", project)},
        {"bridge", nullptr},
        {"sound_search", nullptr},
        {"stem_split", nullptr},
        {"project_path", project},
    };
    EXPECT_EQ(doctor(), expected);

    write_file(default_project(), "flp");
    // Creating the project file changes this plane alone; installed stays false because the
    // command is still not found.
    expected["project_file"] = plane(true, project, nullptr, project);
    EXPECT_EQ(doctor(), expected);
}

TEST_F(DoctorCommand, CannotStart) {
    // The script would print a good report, but it lacks the execute permission. It must still be
    // found, so the answer is that it could not be invoked rather than that it is not installed.
    write_script(bin() / "ravik-doctor", "echo '{\"status\":\"ok\"}'\n", /*executable=*/false);
    const json result = doctor();
    const std::string project = default_project().string();
    const json expected{
        {"status", "not_ready"},
        {"installed", false},
        {"control_plane", plane(false,
                                "Could not invoke " + (bin() / "ravik-doctor").string() +
                                    ": Permission denied (os error 13)",
                                "Run 1-click setup to install uv and velkor.", nullptr)},
        {"note_plane", plane(false, "Not checked", "Run 1-click setup.", nullptr)},
        {"project_file", plane(false, "Not checked", "Run 1-click setup.", nullptr)},
        {"bridge", nullptr},
        {"sound_search", nullptr},
        {"stem_split", nullptr},
        {"project_path", project},
    };
    EXPECT_EQ(result, expected);
}

// Each script runs without giving a readable report, and the detail shows what it said instead.
// White space is trimmed at both ends but kept inside, so "  starting\nno report here  \n" loses
// its outer spaces and keeps its line break.
TEST_F(DoctorCommand, NoReport) {
    struct Case {
        const char* label;
        std::string script;
        std::string detail;
    } cases[] = {
        {"silent", "exit 0\n", "ravik-doctor exited without JSON output"},
        {"log lines only", "printf '  starting\\nno report here  \\n'\n",
         "starting\nno report here"},
        {"standard error wins", "echo out; echo '  crashed: boom ' >&2; exit 2\n", "crashed: boom"},
        {"multi-line object among logs", "printf 'log\\n{\\n\"status\": \"ok\"\\n}\\n'\n",
         "log\n{\n\"status\": \"ok\"\n}"},
    };
    for (const auto& c : cases) {
        write_script(bin() / "ravik-doctor", c.script);
        const json result = doctor();
        EXPECT_EQ(result["status"], "not_ready") << c.label;
        EXPECT_EQ(result["installed"], false) << c.label;
        EXPECT_EQ(result["control_plane"],
                  plane(false, c.detail, "Run 1-click setup to install or repair Tavlo.", nullptr))
            << c.label;
        EXPECT_EQ(result["note_plane"], plane(false, "Waiting for Ravik Bridge.",
                                              "Open Ravik Agent.flp in FL Studio.", nullptr))
            << c.label;
        EXPECT_EQ(result["project_file"],
                  plane(false, default_project().string(), nullptr, default_project().string()))
            << c.label;
    }
    // The project file alone makes the engine count as installed.
    write_file(default_project(), "flp");
    // The script of the last case is still in place, so this run again gives no report, and only
    // the new file can turn installed to true.
    const json result = doctor();
    EXPECT_EQ(result["installed"], true);
    EXPECT_EQ(result["project_file"]["connected"], true);
}

// Output past the 1 MiB capture limit stops the doctor: what it printed is not a report.
TEST_F(DoctorCommand, OutputBeyondTheLimitIsNoReport) {
    // 1100000 bytes is 51424 more than the limit of 1048576, so the limit is passed before the
    // valid report on the second line. That report must not be used.
    write_script(bin() / "ravik-doctor",
                 "head -c 1100000 /dev/zero | tr '\\0' x; echo\n"
                 "echo '{\"status\":\"ok\"}'\n");
    const json result = doctor();
    EXPECT_EQ(result["status"], "not_ready");
    // The reason for stopping is passed on in the place of standard error, which is how it becomes
    // the detail.
    EXPECT_EQ(
        result["control_plane"]["detail"],
        (bin() / "ravik-doctor").string() + " printed more than 1048576 bytes on standard output");
}

TEST_F(DoctorCommand, ReportIsUsedWhateverTheExitStatus) {
    write_script(bin() / "ravik-doctor",
                 "echo 'doctor 1.0' >&2\necho 'checking'\n"
                 "echo "
                 "'{\"status\":\"ok\",\"sound_search\":\"ready\",\"project_file\":{\"connected\":"
                 "false,\"path\":\"/x/A.flp\"}}'\n"
                 "exit 3\n");
    const json result = doctor();
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["installed"], true);
    EXPECT_EQ(result["sound_search"], "ready");
    EXPECT_EQ(result["project_path"], "/x/A.flp");
}

// A doctor that leaves something running on its output (a helper it started) has still
// answered: its report is used once it exits, and what it left is ended with it.
TEST_F(DoctorCommand, WhatTheDoctorLeftRunningDoesNotHoldTheReport) {
    const fs::path left = home_ / "left.pid";
    // The background sleep inherits the script's standard output and keeps it open, so waiting for
    // end of file there would take ten minutes. Its pid is written before the report, so the file
    // is ready once the reply arrives.
    write_script(bin() / "ravik-doctor",
                 "sleep 600 &\necho $! > '" + left.string() + "'\necho '{\"status\":\"ok\"}'\n");
    testing::HeadlessSession session(env());
    session.send({{"id", 0}, {"command", "check_fl_doctor"}, {"args", json::object()}});
    // Thirty seconds is half the doctor's own time limit, so a reply that came only through that
    // limit would be too late to pass.
    const auto reply = session.next_line(std::chrono::seconds(30));
    ASSERT_TRUE(reply) << "the doctor's report was held by what it left running";
    EXPECT_EQ((*reply)["result"]["status"], "ok") << reply->dump();
    const pid_t pid = std::stoi(read_file(left));
    // Checked while the session is still open, so the helper must be ended by the doctor run and
    // not by the harness shutting down. It is an EXPECT so that a failure still reaches the kill
    // below and leaves no sleeper behind.
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_has_exited(pid); },
                                    std::chrono::seconds(10)))
        << "pid " << pid << " still runs";
    ::kill(pid, SIGKILL);
    session.finish();
}

// Without the tool the runner is asked, with the augmented PATH and an empty standard input:
// a tool reading its input must not hang on, or eat, the harness's own requests.
TEST_F(DoctorCommand, RunsThroughTheRunnerWithAugmentedPathAndEmptyInput) {
    // Only the runner exists here, not the tool. The script reads its input to the end and then
    // reports its arguments in sound_search and its input and PATH, joined by "|", in stem_split.
    write_script(bin() / "uvx",
                 "input=$(cat)\n"
                 "printf '{\"status\":\"ok\",\"sound_search\":\"%s\",\"stem_split\":\"%s|%s\"}\\n' "
                 "\"$*\" \"$input\" \"$PATH\"\n");
    testing::HeadlessSession session(env());
    session.send({{"id", 1}, {"command", "check_fl_doctor"}, {"args", json::object()}});
    // The harness's input is still open at this point. If the script shared it, cat would wait for
    // an end that does not come and no reply would arrive in time.
    const auto first = session.next_line(std::chrono::seconds(30));
    ASSERT_TRUE(first) << "the doctor waited on the harness's input";
    session.send({{"id", 2}, {"command", "check_fl_doctor"}, {"args", json::object()}});
    // finish gives the replies that were not read yet, so the first one is added back. The order
    // does not matter because replies are looked up by id.
    auto lines = session.finish();
    lines.push_back(*first);
    ASSERT_EQ(lines.size(), 2u) << json(lines).dump();
    for (int id = 1; id <= 2; ++id) {
        const json reply = reply_for(lines, id);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["result"]["sound_search"], "--python 3.12 --from velkor ravik-doctor");
        // Nothing stands before the "|", which proves the input was empty. The added directories
        // come first and the inherited PATH last.
        EXPECT_EQ(
            reply["result"]["stem_split"],
            "|" + (bin()).string() + ":" + (home_ / ".cargo" / "bin").string() +
                ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:" + (home_ / "empty-bin").string());
    }
}

}  // namespace
}  // namespace tavlo
