/*
 * Checks how sample-folder reports are parsed, how audio files are counted within bounds, and how
 * list, add, remove and sync behave with and without the external tool. LocalSampleFolders points
 * HOME at a temp directory and PATH at an empty one, so the registry file there answers.
 * ToolSampleFolders builds on it with a scripted tool under that home, whose reply and exit code a
 * test sets before it runs an action. The registry file carries state between the steps of a test,
 * so their order matters. The last two tests send the command through the headless harness.
 */
#include "environment/sample_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/scoped_env.h"
#include "environment/environment_test_support.h"

namespace tavlo {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// Each row feeds one raw tool output to the parser and compares the whole result. Among
// alternative keys the first one present decides, even when its value is unusable: "files": null
// hides "count": 4, and "path": null drops the element although "folder" is valid.
TEST(SampleFolderReport, Forms) {
    struct Case {
        const char* label;
        std::string output;
        // A null total means that nothing was counted, which differs from 0. An object whose
        // folders carry no counts gives null, while a top-level array or an empty folder list
        // gives the sum, 0.
        json expected;  // folders, total_samples, message; null when unreadable
    } cases[] = {
        {"array of strings and objects",
         R"(["/a", {"folder": "/b", "exists": false}, {"path": "/c", "files": 3}, 7, {"path": 1}])",
         {{"folders",
           {{{"path", "/a"}, {"sample_count", nullptr}, {"indexed", true}},
            {{"path", "/b"}, {"sample_count", nullptr}, {"indexed", false}},
            {{"path", "/c"}, {"sample_count", 3}, {"indexed", true}}}},
          {"total_samples", 3},
          {"message", nullptr}}},
        {"empty array",
         "scanning\n[]\n",
         {{"folders", json::array()}, {"total_samples", 0}, {"message", nullptr}}},
        {"empty roots",
         R"({"roots": []})",
         {{"folders", json::array()}, {"total_samples", 0}, {"message", nullptr}}},
        {"message only",
         R"({"message": "x"})",
         {{"folders", json::array()}, {"total_samples", nullptr}, {"message", "x"}}},
        {"bare number",
         "42",
         {{"folders", json::array()}, {"total_samples", nullptr}, {"message", nullptr}}},
        {"indexed as a count",
         R"({"folders": [{"path": "/a", "indexed": 0}, {"path": "/b", "indexed": 120}]})",
         {{"folders",
           {{{"path", "/a"}, {"sample_count", 0}, {"indexed", false}},
            {{"path", "/b"}, {"sample_count", 120}, {"indexed", true}}}},
          {"total_samples", 120},
          {"message", nullptr}}},
        {"roots win over folders, total key wins over the sum",
         "log line\n{\"roots\": [{\"path\": \"/r\", \"samples\": 5}], \"folders\": [\"/f\"], "
         "\"indexed_samples\": 9, \"message\": 3}\nbye",
         {{"folders", {{{"path", "/r"}, {"sample_count", 5}, {"indexed", true}}}},
          {"total_samples", 9},
          {"message", nullptr}}},
        {"invalid total falls back to the sum",
         R"({"folders": [{"folder": "/a", "count": 2}, {"path": "/b", "sample_count": 4}], "total_samples": -1})",
         {{"folders",
           {{{"path", "/a"}, {"sample_count", 2}, {"indexed", true}},
            {{"path", "/b"}, {"sample_count", 4}, {"indexed", true}}}},
          {"total_samples", 6},
          {"message", nullptr}}},
        {"folders without counts",
         R"({"folders": [{"path": "/a", "files": null, "count": 4}]})",
         {{"folders", {{{"path", "/a"}, {"sample_count", nullptr}, {"indexed", true}}}},
          {"total_samples", nullptr},
          {"message", nullptr}}},
        {"roots not an array",
         R"({"roots": {"path": "/a"}, "folders": ["/b"]})",
         {{"folders", json::array()}, {"total_samples", 0}, {"message", nullptr}}},
        {"first path key decides",
         R"(["/ok", {"path": null, "folder": "/b"}, {"folder": "/c", "indexed": -2, "exists": false}])",
         {{"folders",
           {{{"path", "/ok"}, {"sample_count", nullptr}, {"indexed", true}},
            {{"path", "/c"}, {"sample_count", nullptr}, {"indexed", false}}}},
          {"total_samples", 0},
          {"message", nullptr}}},
        {"not JSON", "oops", nullptr},
        {"last bracketed line is not JSON", "[\"/a\"]\n[oops]", nullptr},
    };
    for (const auto& c : cases) {
        const auto result = parse_sample_folders_cli_json("sync", c.output);
        // A null expectation stands for output that must give no result at all. In the last row
        // the valid array on the first line does not rescue the broken one after it.
        if (c.expected.is_null()) {
            EXPECT_FALSE(result) << c.label;
            continue;
        }
        // The result is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(result) << c.label;
        // The parser copies the action it was given, so it is added here once instead of in each
        // row. It goes in first because the dumped texts are compared, and key order counts there.
        json expected{{"action", "sync"}};
        for (const auto& item : c.expected.items()) expected[item.key()] = item.value();
        EXPECT_EQ(json(*result).dump(), expected.dump()) << c.label;
    }
}

// The first tree holds more files than the default cap, the second holds a directory link that
// leads back to its own root.
TEST(SampleFolderCount, StopsAt25000AndSurvivesLinkCycles) {
    TempDir dir;
    const fs::path root = dir / "library";
    // 30,000 audio files over three folders, plus files that do not count.
    for (int folder = 0; folder < 3; ++folder) {
        const fs::path sub = root / ("kit" + std::to_string(folder));
        fs::create_directories(sub);
        for (int i = 0; i < 10000; ++i) {
            // Odd numbers get ".WAV" and even ones ".flac", so reaching the cap also needs
            // upper-case extensions to count: the .flac files alone are only 15,000.
            const std::string name =
                (sub / ("s" + std::to_string(i) + (i % 2 ? ".WAV" : ".flac"))).string();
            // Files are created empty, since the count goes by name and not by content.
            const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    // Two folders give 20,000 files, so the cap is reached inside the third, after 5,000 of its
    // 10,000.
    EXPECT_EQ(count_audio_files_shallow_bounded(root), 25000u);

    const fs::path small = dir / "small";
    for (const char* name :
         {"a.wav", "b.Mp3", "c.aiff", "d.txt", "e", "nested/f.ogg", "nested/deeper/g.m4a"}) {
        // Five of the seven names count: a.wav, b.Mp3, c.aiff, f.ogg and g.m4a. The .txt file and
        // the name without an extension do not.
        write_file(small / name, "");
    }
    // The link makes small/nested/loop the same directory as small. A walk that went round it
    // would count a.wav and the others again, so the result of 5 shows that each file is counted
    // once.
    fs::create_directory_symlink(small, small / "nested" / "loop");
    EXPECT_EQ(count_audio_files_shallow_bounded(small), 5u);
    // A folder that does not exist counts as empty instead of raising an error.
    EXPECT_EQ(count_audio_files_shallow_bounded(dir / "missing"), 0u);
}

// Each bound cuts the walk short and says so; within the bounds the count is complete.
TEST(SampleFolderCount, EveryBoundStopsTheWalkAndSaysSo) {
    TempDir dir;
    // Five folders of two audio files each, one level down.
    for (int i = 0; i < 5; ++i) {
        write_file(dir / ("d" + std::to_string(i)) / "a.wav", "");
        write_file(dir / ("d" + std::to_string(i)) / "b.mp3", "");
    }
    // The numbers follow from the tree. Three listed folders are the root and two children, so 4
    // files. Seven listed entries are the root's 5 and one child's 2, so 2 files. Two pending
    // folders keep two of the five children, so 4 files. Which children are visited does not
    // matter, because they are all alike.
    struct Case {
        const char* label;
        AudioCountLimits limits;
        uint64_t files;
        bool complete;
    } cases[] = {
        {"within every bound", {}, 10, true},
        {"listed folders", {.max_listed_directories = 3}, 4, false},
        {"listed entries", {.max_listed_entries = 7}, 2, false},
        {"pending folders", {.max_pending_directories = 2}, 4, false},
        {"audio files", {.max_files = 3}, 3, false},
    };
    for (const auto& c : cases) {
        const AudioFileCount count = count_audio_files_bounded(dir.path(), c.limits);
        EXPECT_EQ(count.files, c.files) << c.label;
        EXPECT_EQ(count.complete, c.complete) << c.label;
    }
}

// In a temp home with no sample-folder tool anywhere: the local registry answers.
class LocalSampleFolders : public ::testing::Test {
  protected:
    // A tool installed on the system could answer in place of the registry, so the test is skipped
    // when one is found. The skip returns at once and leaves the environment unset, which a
    // derived SetUp has to allow for.
    void SetUp() override {
        if (auto found = testing::system_tool_in_the_way("ravik-samples")) GTEST_SKIP() << *found;
        fs::create_directories(home_ / "empty-bin");
        env_.set("HOME", home_.path().string()).set("PATH", (home_ / "empty-bin").string());
    }
    fs::path registry() const { return home_ / ".tavlo" / "sample_folders.json"; }
    // Makes a folder with the given number of empty .wav files. Tests compare the returned path
    // with the canonical one that add stores, so the temp directory's own path must not contain
    // links.
    fs::path kit(const std::string& name, int files) {
        const fs::path dir = home_ / "samples" / name;
        fs::create_directories(dir);
        for (int i = 0; i < files; ++i) write_file(dir / ("s" + std::to_string(i) + ".wav"), "");
        return dir;
    }
    // Runs an action that is expected to succeed. The error text is only evaluated when the check
    // fails, so reading error() in the message is valid. A failure is recorded without ending the
    // test, and a null value is returned.
    json run(const std::string& action, std::optional<std::string> target) {
        auto result = manage_sample_folders_sync(action, target);
        EXPECT_TRUE(result) << action << ": " << result.error();
        return result ? json(*result) : json();
    }
    TempDir home_;
    // Declared after home_ and so destroyed before it, while the directory that HOME names still
    // exists.
    ScopedEnv env_;
};

// One registry goes through a whole life: two folders are added, one disappears from disk, and
// both are removed. The counts in later steps depend on the files written in earlier ones.
TEST_F(LocalSampleFolders, AddListSyncRemove) {
    const fs::path drums = kit("drums", 3);
    const fs::path vox = kit("vox", 2);

    // Added through a path with a link and a ".." part: the canonical path is the key.
    fs::create_directory_symlink(home_ / "samples", home_ / "link");
    // The spaces around the target are trimmed, then link/drums/../drums resolves to
    // samples/drums, the path that is stored.
    json result = run("add", "  " + (home_ / "link" / "drums" / ".." / "drums").string() + " ");
    EXPECT_EQ(
        result.dump(),
        json({{"action", "add"},
              {"folders", {{{"path", drums.string()}, {"sample_count", 3}, {"indexed", true}}}},
              {"total_samples", 3},
              {"message", nullptr}})
            .dump());
    // The exact text is compared: two-space indentation, keys in the order path, sample_count,
    // indexed, and no newline at the end.
    EXPECT_EQ(read_file(registry()),
              "[\n  {\n    \"path\": \"" + drums.string() +
                  "\",\n    \"sample_count\": 3,\n    \"indexed\": true\n  }\n]");

    // Adding it again refreshes the count instead of adding a second entry.
    write_file(drums / "new.aif", "");
    // Three .wav files and the new .aif make 4.
    result = run("add", drums.string());
    ASSERT_EQ(result["folders"].size(), 1u);
    EXPECT_EQ(result["folders"][0]["sample_count"], 4);

    run("add", vox.string());
    result = run("list", std::nullopt);
    EXPECT_EQ(result["folders"].size(), 2u);
    // The total is the sum of the stored counts, 4 for drums and 2 for vox.
    EXPECT_EQ(result["total_samples"], 6);
    EXPECT_EQ(result["message"], nullptr);

    // A deleted folder stays listed, not indexed, with its last count.
    fs::remove_all(vox);
    write_file(drums / "more.mp3", "");
    // Sync without a target goes over the stored entries: drums is counted again and rises from 4
    // to 5.
    result = run("sync", std::nullopt);
    EXPECT_EQ(result["folders"],
              json({{{"path", drums.string()}, {"sample_count", 5}, {"indexed", true}},
                    {{"path", vox.string()}, {"sample_count", 2}, {"indexed", false}}}));
    // The total still includes the last known count of the vanished folder, 5 + 2 = 7.
    EXPECT_EQ(result["total_samples"], 7);

    // Removing the vanished folder by the path as typed.
    result = run("remove", vox.string() + "  ");
    EXPECT_EQ(result["folders"],
              json({{{"path", drums.string()}, {"sample_count", 5}, {"indexed", true}}}));
    // Drums still exists, so a path through the link resolves to the stored key and matches it.
    result = run("remove", (home_ / "link" / "drums").string());
    EXPECT_EQ(result["folders"], json::array());
    EXPECT_EQ(result["total_samples"], 0);
    // Removing the last entry leaves a file with an empty list; the file itself is not deleted.
    EXPECT_EQ(read_file(registry()), "[]");
}

// One bad element costs only itself: the others are listed, and a rewrite keeps it as it was.
TEST_F(LocalSampleFolders, MalformedEntriesAreSkippedAndKept) {
    // Two of the five elements are usable. The others have no path, a negative count, or are not
    // objects.
    const fs::path drums = kit("drums", 1);
    write_file(registry(), R"([{"path": "/a", "extra": 1}, {"sample_count": 2},
        {"path": "/b", "sample_count": -1}, 7, {"path": "/c", "sample_count": 4, "indexed": true}])");
    // An absent count reads as null and an absent indexed flag as false. The unknown key "extra"
    // is not carried over, so a rewrite drops it from this entry.
    const json a{{"path", "/a"}, {"sample_count", nullptr}, {"indexed", false}};
    const json c{{"path", "/c"}, {"sample_count", 4}, {"indexed", true}};
    const json listed = run("list", std::nullopt);
    EXPECT_EQ(listed["folders"], json({a, c}));
    // The null count of /a adds nothing, which leaves the 4 of /c.
    EXPECT_EQ(listed["total_samples"], 4);

    const json d{{"path", drums.string()}, {"sample_count", 1}, {"indexed", true}};
    EXPECT_EQ(run("add", drums.string())["folders"], json({a, c, d}));
    // The rewritten file holds the valid entries first and then the unusable elements in their old
    // order. The array is therefore reordered, but no element is lost.
    EXPECT_EQ(json::parse(read_file(registry())),
              json({a, c, d, {{"sample_count", 2}}, {{"path", "/b"}, {"sample_count", -1}}, 7}));
    // Reading the rewritten file gives the same three entries, so the kept elements stay invisible
    // to a list.
    EXPECT_EQ(run("list", std::nullopt)["folders"], json({a, c, d}));
}

// A file that is not a list of entries is left alone: listing says why, changes are refused.
TEST_F(LocalSampleFolders, UnreadableRegistryIsNeverOverwritten) {
    const fs::path drums = kit("drums", 1);
    const std::string refusal =
        "Not overwriting unreadable sample folder registry " + registry().string() + ": ";
    // The three texts fail in different ways: not JSON, valid JSON that is an object instead of an
    // array, and an array cut off before its closing bracket.
    for (const std::string bad : {"{not json", R"({"path": "/a"})", "[{\"path\": \"/a\"}"}) {
        write_file(registry(), bad);
        const json listed = run("list", std::nullopt);
        EXPECT_EQ(listed["folders"], json::array()) << bad;
        // A list succeeds and puts the reason in its message, whereas the changing actions below
        // return the same text as their error.
        EXPECT_TRUE(listed["message"].get<std::string>().starts_with(refusal)) << listed.dump();
        for (const char* action : {"add", "remove", "sync"}) {
            const auto changed = manage_sample_folders_sync(action, drums.string());
            ASSERT_FALSE(changed) << action << " " << bad;
            EXPECT_TRUE(changed.error().starts_with(refusal)) << changed.error();
        }
        // The bytes must be unchanged after three refused changes, not merely equal as JSON.
        EXPECT_EQ(read_file(registry()), bad);
    }
    // An empty file holds nothing to lose.
    write_file(registry(), " \n");
    // A file with only white space counts as an empty registry, so the add goes through.
    EXPECT_EQ(run("add", drums.string())["folders"].size(), 1u);
}

// The registry's home is looked for in HOME, then in USERPROFILE, then in the temporary directory.
// An empty value is passed over like a missing one; otherwise the path would start at "/.tavlo" or
// be relative.
TEST_F(LocalSampleFolders, EmptyHomeCountsAsUnset) {
    env_.set("HOME", "").set("USERPROFILE", (home_ / "profile").string());
    EXPECT_EQ(local_sample_registry_path(), home_ / "profile" / ".tavlo" / "sample_folders.json");
    fs::create_directories(home_ / "tmp");
    env_.set("USERPROFILE", "").set("TMPDIR", (home_ / "tmp").string());
    EXPECT_EQ(local_sample_registry_path(), home_ / "tmp" / ".tavlo" / "sample_folders.json");
}

// HOME ends in a slash here, which must not be doubled: "~/Drum Kits" becomes /home/ada/Drum Kits,
// and "~" alone loses the slash. Only a leading "~" that stands alone or is followed by "/" is
// replaced.
TEST(SampleFolderHome, OnlyTheUsersOwnHomeIsExpanded) {
    ScopedEnv env;
    env.set("HOME", "/home/ada/").set("USERPROFILE", "/profile");
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/home/ada"},
        {"~/", "/home/ada/"},
        {"~/Drum Kits", "/home/ada/Drum Kits"},
        {"~/~x", "/home/ada/~x"},
        {"~ada/kits", "~ada/kits"},
        {"~~", "~~"},
        {"/kits/~/x", "/kits/~/x"},
        {"kits", "kits"},
        {"", ""},
    };
    for (const auto& [typed, expanded] : cases)
        EXPECT_EQ(expand_home_prefix(typed), expanded) << typed;
    env.set("HOME", "");
    EXPECT_EQ(expand_home_prefix("~/kits"), "/profile/kits");
    // With no home known the text stays as typed. The registry path differs here, since it falls
    // back to the temporary directory.
    env.set("USERPROFILE", "");
    EXPECT_EQ(expand_home_prefix("~/kits"), "~/kits");
}

TEST_F(LocalSampleFolders, AddTakesTheHomeDirectoryForTilde) {
    const fs::path drums = kit("Drum Kits", 2);
    // Only the outer spaces are trimmed; the one inside the folder name belongs to the path.
    json result = run("add", " ~/samples/Drum Kits ");
    EXPECT_EQ(result["folders"],
              json({{{"path", drums.string()}, {"sample_count", 2}, {"indexed", true}}}));
    // Another account's home is not guessed at.
    const auto other = manage_sample_folders_sync("add", "~nobody/samples");
    ASSERT_FALSE(other);
    // The error shows the text as typed, so the unexpanded "~nobody" is visible to the user.
    EXPECT_EQ(other.error(), "Sample folder does not exist: ~nobody/samples");
}

// Actions are matched exactly, so neither another case nor a leading space is accepted. Targets
// are trimmed first, which makes a blank one equal to a missing one and leaves the quoted path in
// the error without its spaces.
TEST_F(LocalSampleFolders, Refusals) {
    struct Case {
        std::string action;
        std::optional<std::string> target;
        std::string error;
    } cases[] = {
        {"List", std::nullopt,
         "Unsupported sample folder action 'List'. Expected list, add, remove, or sync."},
        {" list", std::nullopt,
         "Unsupported sample folder action ' list'. Expected list, add, remove, or sync."},
        {"add", "   ", "Action 'add' requires a folder path."},
        {"remove", std::nullopt, "Action 'remove' requires a folder path."},
        {"add", " /no/such/folder ", "Sample folder does not exist: /no/such/folder"},
    };
    for (const auto& c : cases) {
        const auto result = manage_sample_folders_sync(c.action, c.target);
        ASSERT_FALSE(result) << c.action;
        EXPECT_EQ(result.error(), c.error);
    }
    // A file is not a folder.
    write_file(home_ / "file.wav", "");
    const auto file = manage_sample_folders_sync("add", (home_ / "file.wav").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Sample folder does not exist: " + (home_ / "file.wav").string());
}

TEST_F(LocalSampleFolders, SaveFailureFailsALocalChange) {
    const fs::path drums = kit("drums", 1);
    // A plain file at .tavlo makes it impossible to create the registry's directory, whatever
    // permissions the test runs with.
    write_file(home_ / ".tavlo", "a file where the folder should be");
    const auto result = manage_sample_folders_sync("add", drums.string());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed creating " + (home_ / ".tavlo").string() + ": "))
        << result.error();
    // A list still answers.
    EXPECT_TRUE(manage_sample_folders_sync("list", std::nullopt));
}

// A fake ravik-samples in the temp home: each action prints $HOME/reply.<action> and exits
// with $HOME/exit.<action> (0 when missing); every call is logged.
class ToolSampleFolders : public LocalSampleFolders {
  protected:
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the script is written. PATH still names the empty directory; the tool is found
    // through .local/bin under HOME.
    void SetUp() override {
        LocalSampleFolders::SetUp();
        if (IsSkipped()) return;
        write_script(home_ / ".local" / "bin" / "ravik-samples",
                     "printf '%s|' \"$@\" >> \"$HOME/calls.log\"; echo >> \"$HOME/calls.log\"\n"
                     "cat \"$HOME/reply.$1\" 2>/dev/null\n"
                     "exit $(cat \"$HOME/exit.$1\" 2>/dev/null || echo 0)\n");
    }
    // The exit code is written on every call, so a failure set earlier in a test does not carry
    // over to the next reply.
    void reply(const std::string& action, const std::string& text, int exit_code = 0) {
        write_file(home_ / ("reply." + action), text);
        write_file(home_ / ("exit." + action), std::to_string(exit_code));
    }
    // One line per call, with "|" after each argument. The log grows for the whole test, so it
    // shows the order of calls too.
    std::string calls() { return read_file(home_ / "calls.log"); }
};

// The target reaches the tool trimmed, the report is found behind a line of log text, and the
// total of 12 comes from the one folder's count. The folders are then written to the local
// registry, which a later fallback reads.
TEST_F(ToolSampleFolders, ListPassesTheTargetAndMirrorsTheAnswer) {
    reply("list",
          "Indexing...\n{\"roots\": [{\"path\": \"/lib\", \"files\": 12}], \"message\": "
          "\"fresh\"}\n");
    const json result = run("list", " /lib ");
    EXPECT_EQ(result.dump(),
              json({{"action", "list"},
                    {"folders", {{{"path", "/lib"}, {"sample_count", 12}, {"indexed", true}}}},
                    {"total_samples", 12},
                    {"message", "fresh"}})
                  .dump());
    EXPECT_EQ(calls(), "list|/lib|--json|\n");
    EXPECT_EQ(read_file(registry()),
              "[\n  {\n    \"path\": \"/lib\",\n    \"sample_count\": 12,\n    \"indexed\": true\n "
              " }\n]");
}

// A report counts only if the tool also exits with 0. Either failure alone is enough to make the
// registry answer.
TEST_F(ToolSampleFolders, FailingToolLeavesTheAnswerToTheRegistry) {
    write_file(registry(), R"([{"path": "/local", "sample_count": 2, "indexed": true}])");
    struct Case {
        const char* label;
        std::string text;
        int exit_code;
    } cases[] = {
        {"valid report but exit 1", R"(["/tool"])", 1},
        {"unreadable report", "no json here", 0},
    };
    for (const auto& c : cases) {
        reply("list", c.text, c.exit_code);
        const json result = run("list", std::nullopt);
        EXPECT_EQ(result["folders"],
                  json({{{"path", "/local"}, {"sample_count", 2}, {"indexed", true}}}))
            << c.label;
        // The switch to the registry is not announced in the message.
        EXPECT_EQ(result["message"], nullptr) << c.label;
    }
}

// Three rounds share one registry: the follow-up list answers, then the add's own report, then the
// local registry. Each round changes only the reply that has to fail next.
TEST_F(ToolSampleFolders, ChangeIsFollowedByAList) {
    const fs::path drums = kit("drums", 1);
    reply("add", R"({"folders": ["from add"]})");
    reply("list", R"({"folders": ["from list"], "message": "listed"})");
    json result = run("add", drums.string());
    // The action stays the requested one although the folders and message come from the list.
    EXPECT_EQ(result["action"], "add");
    EXPECT_EQ(result["folders"][0]["path"], "from list");
    EXPECT_EQ(result["message"], "listed");
    // The follow-up list is called without the target, so it reports all folders and not just the
    // added one.
    EXPECT_EQ(calls(), "add|" + drums.string() + "|--json|\nlist|--json|\n");

    // The follow-up list fails: the add's own report answers, and is mirrored.
    reply("list", R"(["ignored"])", 1);
    // The list's output is readable, but its exit code of 1 rules it out.
    result = run("add", drums.string());
    EXPECT_EQ(result["folders"],
              json({{{"path", "from add"}, {"sample_count", nullptr}, {"indexed", true}}}));
    EXPECT_NE(read_file(registry()).find("from add"), std::string::npos);

    // Neither report readable: the local registry answers (and records the local add).
    reply("add", "garbage");
    result = run("add", drums.string());
    // The new entry is last because the registry already holds "from add", mirrored in the round
    // before. The list still exits with 1 here.
    EXPECT_EQ(result["folders"].back(),
              json({{"path", drums.string()}, {"sample_count", 1}, {"indexed", true}}));
}

// A bare number is a readable report that names no folders. It therefore does not fall back to the
// registry: the mirrored empty list replaces the old entry, and the total stays null.
TEST_F(ToolSampleFolders, BareNumberReportEmptiesTheRegistry) {
    write_file(registry(), R"([{"path": "/old"}])");
    reply("sync", "5");
    reply("list", "5");
    const json result = run("sync", std::nullopt);
    EXPECT_EQ(result.dump(), json({{"action", "sync"},
                                   {"folders", json::array()},
                                   {"total_samples", nullptr},
                                   {"message", nullptr}})
                                 .dump());
    EXPECT_EQ(read_file(registry()), "[]");
}

// Adding "/" walks a bounded part of the disk and says that the count stopped early.
TEST(SampleFolderCommand, AddingTheRootFolderEndsWithABoundedCount) {
    if (auto found = testing::system_tool_in_the_way("ravik-samples")) GTEST_SKIP() << *found;
    TempDir home;
    fs::create_directories(home / "empty-bin");
    // The harness gets the environment and the requests; replies are then looked up by request id.
    const auto lines = testing::run_headless(
        {{"HOME", home.path().string()}, {"PATH", (home / "empty-bin").string()}},
        {{{"id", 1},
          {"command", "manage_sample_folders"},
          {"args", {{"action", "add"}, {"target", "/"}}}}});
    const json reply = testing::reply_for(lines, 1);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["folders"][0]["path"], "/");
    // Only the message is checked, because the number of files found depends on the machine.
    EXPECT_EQ(reply["result"]["message"],
              "Counting stopped early in /; its sample count is a lower bound.");
}

// The command through the harness: argument checks and a null target.
TEST(SampleFolderCommand, ThroughTheHarness) {
    // The same isolation as in the LocalSampleFolders fixture, but the variables go to the harness
    // instead of being set in this process.
    if (auto found = testing::system_tool_in_the_way("ravik-samples")) GTEST_SKIP() << *found;
    TempDir home;
    fs::create_directories(home / "empty-bin");
    const auto lines = testing::run_headless(
        {{"HOME", home.path().string()}, {"PATH", (home / "empty-bin").string()}},
        {{{"id", 1},
          {"command", "manage_sample_folders"},
          {"args", {{"action", "list"}, {"target", nullptr}}}},
         {{"id", 2}, {"command", "manage_sample_folders"}, {"args", {{"action", "add"}}}},
         {{"id", 3}, {"command", "manage_sample_folders"}, {"args", {{"target", "/x"}}}},
         {{"id", 4},
          {"command", "manage_sample_folders"},
          {"args", {{"action", "sync"}, {"target", 5}}}}});
    // A null target is accepted and means the same as none. With no registry file in the fresh
    // home, the list is empty and the total is 0.
    EXPECT_EQ(testing::reply_for(lines, 1), json({{"id", 1},
                                                  {"ok", true},
                                                  {"result",
                                                   {{"action", "list"},
                                                    {"folders", json::array()},
                                                    {"total_samples", 0},
                                                    {"message", nullptr}}}}));
    // A missing target passes the argument checks and is refused by the action itself, with the
    // same text as in a direct call.
    EXPECT_EQ(testing::reply_for(lines, 2)["error"], "Action 'add' requires a folder path.");
    EXPECT_EQ(testing::reply_for(lines, 3)["ok"], false);
    // A missing action or a target of the wrong type is refused with an error that names the
    // argument in backticks.
    EXPECT_NE(testing::reply_for(lines, 3)["error"].get<std::string>().find("`action`"),
              std::string::npos);
    EXPECT_NE(testing::reply_for(lines, 4)["error"].get<std::string>().find("`target`"),
              std::string::npos);
}

}  // namespace
}  // namespace tavlo
