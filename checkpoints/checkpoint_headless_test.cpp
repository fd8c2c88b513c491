// Checkpoint commands end to end through build/tavlo-headless: no engine, no companion tools, so
// the active project is the agent project named by RAVIK_AGENT_PROJECT.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/test_support.h"
#include "environment/environment_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::read_file;
using testing::reply_for;
using testing::run_headless;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Runs commands with HOME, PATH and the active project all pointing into one temporary home.
// Separate calls share nothing but the files there, so a revert has to find its project from what
// the checkpoint left on disk.
class CheckpointHeadless : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. With that tool around, the active
        // project might not be the one the environment names.
        if (auto found = testing::system_tool_in_the_way("ravik-doctor")) GTEST_SKIP() << *found;
        // Reverts reopen the project, so an opener that does nothing and succeeds lets them answer
        // ok without starting a program.
        write_script(bin() / "xdg-open", "exit 0\n");
    }
    fs::path bin() const { return home_ / "bin"; }
    testing::HeadlessSession::Env env(const fs::path& active_project) const {
        return {{"HOME", home_.path().string()},
                {"PATH", bin().string()},
                {"RAVIK_AGENT_PROJECT", active_project.string()}};
    }
    // One command in a harness of its own, with `active_project` open.
    json call(const fs::path& active_project, const std::string& command, const json& args) {
        const auto lines =
            run_headless(env(active_project), {{{"id", 1}, {"command", command}, {"args", args}}});
        return reply_for(lines, 1);
    }
    TempDir home_;
};

// Both songs lie in one folder and so share one checkpoint folder, whose common record names Song
// B after the second checkpoint. Only the record beside each checkpoint still tells them apart.
TEST_F(CheckpointHeadless, EachRevertRestoresTheProjectItsCheckpointWasTakenOf) {
    const fs::path a = home_ / "Songs" / "Song A.flp";
    const fs::path b = home_ / "Songs" / "Song B.flp";
    write_file(a, "A before");
    write_file(b, "B before");
    const json ca = call(a, "mcp_create_checkpoint", {{"turnLabel", "a"}});
    const json cb = call(b, "mcp_create_checkpoint", {{"turnLabel", "b"}});
    ASSERT_EQ(ca["ok"], true) << ca.dump();
    ASSERT_EQ(cb["ok"], true) << cb.dump();
    write_file(a, "A after");
    write_file(b, "B after");

    // Song B is open and was checkpointed last; A's turn is reverted.
    const json reverted =
        call(b, "mcp_revert_checkpoint", {{"checkpointPath", ca["result"]["path"]}});
    ASSERT_EQ(reverted["ok"], true) << reverted.dump();
    EXPECT_EQ(reverted["result"]["project_path"], a.string());
    EXPECT_EQ(read_file(a), "A before");
    // Following the open project or the folder's common record would have overwritten Song B here.
    EXPECT_EQ(read_file(b), "B after");

    // The roles are swapped: Song A is open and Song B's checkpoint is reverted, so Song A must
    // keep the bytes it got from the first revert.
    const json again = call(a, "mcp_revert_checkpoint", {{"checkpointPath", cb["result"]["path"]}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["result"]["project_path"], b.string());
    EXPECT_EQ(read_file(a), "A before");
    EXPECT_EQ(read_file(b), "B before");
}

TEST_F(CheckpointHeadless, ALinkedCheckpointFolderIsRefusedAndTheSongsStay) {
    const fs::path songs = home_ / "Library";
    std::map<std::string, std::string> before;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "song " + std::to_string(i) + ".flp";
        // Each song contains its own name, so comparing the maps shows a lost, added, renamed or
        // altered file alike.
        before[name] = name;
        write_file(songs / name, name);
    }
    const fs::path project = home_ / "Work" / "Beat.flp";
    write_file(project, "beat");
    const fs::path folder = home_ / "Work" / ".tavlo-checkpoints";
    // Creating the folder then reports that the name exists, which is accepted for a real folder
    // left by an earlier checkpoint. The refusal comes from the next step, which opens the folder
    // without following a link.
    fs::create_directory_symlink(songs, folder);

    const json reply = call(project, "mcp_create_checkpoint", {{"turnLabel", "x"}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"],
              "Refusing checkpoint folder " + folder.string() + ": it is a symbolic link");
    std::map<std::string, std::string> after;
    // Listed through the real folder, not the link, so a record or partial copy written through
    // the link would show up as an extra entry.
    for (const auto& entry : fs::directory_iterator(songs)) {
        after[entry.path().filename().string()] = read_file(entry.path());
    }
    EXPECT_EQ(after, before);
}

// A NUL would cut the path short in the system calls and name another file; each command that
// takes a path refuses it before touching any.
TEST_F(CheckpointHeadless, PathArgumentsWithNulAreRefused) {
    // Kept apart from the home folder, which the test fills itself, so that it can be expected to
    // stay empty.
    TempDir work;
    const fs::path secrets = home_ / "secrets.txt";
    // The content is the path of a song that does not exist. Were this file taken for a record
    // naming a project, a restore could create that song, which the end of the test looks for.
    write_file(secrets, (home_ / "Planted.flp").string());
    const fs::path project = home_ / "Songs" / "Song.flp";
    write_file(project, "song");
    // Built by count, because a string made from the literal "\0" would stop at the NUL and be
    // empty.
    const std::string nul(1, '\0');
    struct Case {
        std::string command;
        json args;
        // The argument's name as the error message must quote it.
        std::string key;
    };
    // Cut at the NUL, the first two paths would name secrets.txt and the third the home folder.
    // Both exist, so a refusal cannot be mistaken for a missing file, and the text after the NUL
    // gives the first two the ending their command expects.
    const std::vector<Case> cases = {
        {"read_local_audio_base64", {{"path", secrets.string() + nul + ".mp3"}}, "path"},
        {"mcp_revert_checkpoint",
         {{"checkpointPath", secrets.string() + nul + "/.tavlo-checkpoints/x.flp"}},
         "checkpointPath"},
        {"manage_sample_folders",
         {{"action", "add"}, {"target", home_.path().string() + nul}},
         "target"},
    };
    std::vector<json> requests;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The index serves as the id, so each reply is matched to its case whatever order the
        // lines come in.
        requests.push_back({{"id", i}, {"command", cases[i].command}, {"args", cases[i].args}});
    }
    // All the cases go through one session, so a refused request must also leave the harness able
    // to answer the next.
    testing::HeadlessSession session(env(project), work.path());
    for (const auto& r : requests) session.send(r);
    const auto lines = session.finish();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        const json reply = reply_for(lines, i);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], "invalid args `" + cases[i].key + "` for command `" +
                                      cases[i].command + "`: the path contains a NUL character");
    }
    // The error text alone would not show that nothing was touched, so the working folder, the
    // planted name, the open song and the settings folder under home are each checked.
    EXPECT_TRUE(fs::is_empty(work.path()));
    EXPECT_FALSE(fs::exists(home_ / "Planted.flp"));
    EXPECT_EQ(read_file(project), "song");
    EXPECT_FALSE(fs::exists(home_ / ".tavlo"));
}

}  // namespace
}  // namespace tavlo
