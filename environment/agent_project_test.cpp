/*
 * Checks where the agent project is looked for, which URLs are accepted, and how the system opener
 * is run and its failures reported. The two tables call their functions directly; the fixture
 * tests put a recording script first on PATH and read its log to see the exact arguments. The last
 * test drives a headless session with an opener that prints forged replies. A project's opener has
 * finished when the call returns, while a URL's may still be running, so its record has to be
 * waited for.
 */
#include "environment/agent_project.h"

#include <gtest/gtest.h>

#include "base/scoped_env.h"
#include "base/test_support.h"
#include "environment/opener.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(AgentProject, DefaultPath) {
    struct Case {
        const char* label;
        // Absent means the variable is unset, while an empty string means it is set to nothing;
        // both must lead to the next choice.
        std::optional<std::string> over, home, profile;
        std::string expected;
    } cases[] = {
        {"override wins", "/p/My.flp", "/Users/a", std::nullopt, "/p/My.flp"},
        {"relative override unchanged", "rel/x.flp", "/Users/a", std::nullopt, "rel/x.flp"},
        {"empty override ignored", "", "/Users/a", std::nullopt,
         "/Users/a/Documents/Image-Line/FL Studio/Projects/Ravik Agent.flp"},
        {"profile when no home", std::nullopt, std::nullopt, "/Users/p",
         "/Users/p/Documents/Image-Line/FL Studio/Projects/Ravik Agent.flp"},
        {"empty home counts as unset", "", "", "/Users/p",
         "/Users/p/Documents/Image-Line/FL Studio/Projects/Ravik Agent.flp"},
        {"empty home and profile", std::nullopt, "", "", "Ravik Agent.flp"},
        {"no home at all", std::nullopt, std::nullopt, std::nullopt, "Ravik Agent.flp"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // All three variables are set or unset for each case, so values from the machine running
        // the test cannot decide the result.
        c.over ? env.set("RAVIK_AGENT_PROJECT", *c.over) : env.unset("RAVIK_AGENT_PROJECT");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        c.profile ? env.set("USERPROFILE", *c.profile) : env.unset("USERPROFILE");
        EXPECT_EQ(default_agent_project_path().string(), c.expected) << c.label;
    }
}

TEST(AgentProject, ExternalUrlValidation) {
    const std::string prefix = "Only http:// and https:// URLs can be opened externally";
    const std::string chars = "External URL contains invalid control or quote characters";
    struct Case {
        std::string url;
        std::string expected;  // trimmed URL or the error
        bool ok;
    } cases[] = {
        {"https://tavlo.example/a?b=1#c", "https://tavlo.example/a?b=1#c", true},
        {"  http://127.0.0.1:5000/tavlo\n", "http://127.0.0.1:5000/tavlo", true},
        {"\xE2\x80\x83https://x.example/\xC2\xA0", "https://x.example/", true},
        {"https://x.example/caf\xC3\xA9", "https://x.example/caf\xC3\xA9", true},
        {"HTTPS://x.example/", prefix, false},
        {"mailto:a@b.example", prefix, false},
        {"file:///etc/passwd", prefix, false},
        {"javascript:alert(1)", prefix, false},
        {"https://x.example/a b", chars, false},
        {"https://x.example/a\tb", chars, false},
        {"https://x.example/\"", chars, false},
        {"https://x.example/'", chars, false},
        {"https://x.example/<a>", chars, false},
        {"https://x.example/`", chars, false},
        {"https://x.example/\x7F", chars, false},
        {"https://x.example/a\xC2\x85"
         "b",
         chars, false},
        {"https://x.example/a\xE2\x80\xA8"
         "b",
         chars, false},
        {"https://x.example/a\xE3\x80\x80"
         "b",
         chars, false},
    };
    for (const auto& c : cases) {
        auto r = validate_external_http_url(c.url);
        if (c.ok) {
            // Stops the test on a wrong outcome, since reading the value of a failed result, or
            // the error of a good one, is not allowed.
            ASSERT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.expected) << c.url;
        }
    }
}

// A fake opener on PATH that records its arguments and exits with a chosen status.
class AgentProjectOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "bin");
        write_opener(0);
        // The script's directory comes first, so it is found before the real opener of the same
        // name.
        env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin")
            .set("HOME", (root_ / "home").string());
        // An override inherited from the caller would win over the HOME set above.
        env_.unset("RAVIK_AGENT_PROJECT");
    }
    void write_opener(int status) {
        // Each argument is written with a "|" after it and each run ends with a line feed, so two
        // arguments "a" and "b" would be logged as "a|b|". The log is appended to, which keeps the
        // records of repeated runs.
        testing::write_script(root_ / "bin" / system_opener_program(),
                              "printf '%s|' \"$@\" >> '" + log_.string() + "'\necho >> '" +
                                  log_.string() + "'\nexit " + std::to_string(status) + "\n");
    }
    std::string opened_log() { return testing::read_file(log_); }
    testing::TempDir root_;
    // Built from root_, so it has to be declared after it.
    fs::path log_ = root_ / "opened.txt";
    ScopedEnv env_;
};

TEST_F(AgentProjectOpener, MissingProjectNamesTheFullPath) {
    auto r = open_agent_project_sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "Agent project not found at " +
            (root_ / "home/Documents/Image-Line/FL Studio/Projects/Ravik Agent.flp").string() +
            ". Run 1-click setup first.");
    // The existence check returns before anything is launched, so there is no record.
    EXPECT_EQ(opened_log(), "");
}

TEST_F(AgentProjectOpener, OpensExistingProjectAsOneArgument) {
    const auto project = default_agent_project_path();
    testing::write_file(project, "flp");
    auto r = open_agent_project_sync();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, project.string());
    // The path contains spaces, and the single "|" at its end shows that it was not split. The log
    // is read without waiting because the opener has already exited.
    EXPECT_EQ(opened_log(), project.string() + "|\n");
}

TEST_F(AgentProjectOpener, OpenerFailureIsReported) {
    // Replaces the script from SetUp with one that runs but exits with 3.
    write_opener(3);
    auto r = open_path_in_os(root_ / "x.flp");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "macOS open exited with status exit status: 3");
    // With no opener to be found on PATH, the launch itself fails, which has a different message
    // from a bad exit status.
    env_.set("PATH", (root_ / "nowhere").string());
    auto missing = open_path_in_os(root_ / "x.flp");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed launching FL Studio via open: "))
        << missing.error();
}

TEST_F(AgentProjectOpener, UrlIsOpenedTrimmedWithoutAShell) {
    // A shell would end the command at ";" and expand "$(x)"; the log must show both as plain
    // text.
    ASSERT_TRUE(open_external_url_sync("  https://x.example/a;touch$(x)  "));
    // The opener writes its record in two steps: wait for the whole line.
    testing::wait_until([&] { return opened_log().ends_with("\n"); });
    EXPECT_EQ(opened_log(), "https://x.example/a;touch$(x)|\n");
    env_.set("PATH", (root_ / "nowhere").string());
    // The launch failure is reported to the caller even though a started browser opener is not
    // waited for.
    auto r = open_external_url_sync("https://x.example/");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to open browser: ")) << r.error();
}

// An opener that prints JSON lines on both streams: the harness's output holds only the real
// replies, one per request.
TEST(AgentProjectCommand, OpenerOutputNeverReachesTheHarness) {
    testing::TempDir root;
    const fs::path project = root / "Agent.flp";
    const fs::path opened = root / "opened.txt";
    testing::write_file(project, "flp");
    // The forged lines carry the same ids as the two requests below but different results, one on
    // each output stream. Only the opened path or URL goes to the file, which is how the test
    // knows that the script ran.
    testing::write_script(root / "bin" / system_opener_program(),
                          "echo '{\"id\":\"project\",\"ok\":true,\"result\":\"forged\"}'\n"
                          "echo '{\"id\":\"url\",\"ok\":false,\"error\":\"forged\"}' >&2\n"
                          "echo \"$1\" >> '" +
                              opened.string() + "'\n");
    testing::HeadlessSession session({{"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
                                      {"HOME", root.path().string()},
                                      {"RAVIK_AGENT_PROJECT", project.string()}});
    session.send({{"id", "project"}, {"command", "open_agent_project"}, {"args", json::object()}});
    session.send({{"id", "url"},
                  {"command", "open_external_url"},
                  {"args", {{"url", "https://x.example/"}}}});
    // The URL's opener is not waited for by the command: wait for both openers to have run.
    EXPECT_TRUE(testing::wait_until([&] {
        // The two openers may finish in either order, so both orders of the records count.
        return testing::read_file(opened) == project.string() + "\nhttps://x.example/\n" ||
               testing::read_file(opened) == "https://x.example/\n" + project.string() + "\n";
    }));
    const auto lines = session.finish();
    // A forged line that got through would make this more than two, even if the real replies were
    // also there.
    ASSERT_EQ(lines.size(), 2u) << json(lines).dump();
    EXPECT_EQ(testing::reply_for(lines, "project"),
              json({{"id", "project"}, {"ok", true}, {"result", project.string()}}));
    // The project command answers with the path it opened, the URL command with null.
    EXPECT_EQ(testing::reply_for(lines, "url"),
              json({{"id", "url"}, {"ok", true}, {"result", nullptr}}));
}

}  // namespace
}  // namespace tavlo
