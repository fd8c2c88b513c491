/*
 * Drives the conversation store through its public calls and checks both the returned values and
 * the files left behind. The store tests work in a temporary folder, with a clock that steps
 * forward on each reading so the order of saves is fixed. Chats come from one small builder, and
 * damaged files or links are planted by hand in the folder that folder_of reports. A planted file
 * shows the saved form: a summary on the first line, the chat record on the second. The last test
 * looks only at how the default root is chosen from the environment.
 */
#include "conversations/conversation_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/scoped_env.h"
#include "base/test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Serves only as a key: no test creates a file at this path, and saving under it still succeeds.
constexpr std::string_view kProject = "/music/Track.flp";

// A clock that moves one second per reading, so saves are ordered.
ConversationClock stepping_clock() {
    // The time sits behind a shared pointer because a std::function may be copied; each copy then
    // advances the same time instead of restarting its own. The first reading is 1001 seconds, the
    // next 1002.
    auto t = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1000));
    return [t] { return *t += std::chrono::seconds(1); };
}

// Builds the JSON text a page would send. There are always two turns, so a summary's turn_count
// should be 2, and all previews belong to the first turn, one step each, in the order given.
std::string chat(std::string_view id, std::vector<std::string> previews = {},
                 std::string_view first = "first prompt") {
    ojson turns = ojson::array();
    ojson steps = ojson::array();
    for (const auto& p : previews)
        steps.push_back({{"call_id", "c"}, {"render_preview_base64", p}});
    turns.push_back({{"user_prompt", first}, {"assistant_text", "answer"}, {"steps", steps}});
    turns.push_back(
        {{"user_prompt", "second"}, {"assistant_text", "more"}, {"steps", ojson::array()}});
    // ordered_json keeps keys as inserted, so the same arguments give the same text each time and
    // a test can compare a stored chat with a fresh call.
    return ojson({{"id", id}, {"created_at", 5}, {"turns", turns}}).dump();
}

// Uses lstat so that a link would report its own mode rather than its target's. The mask removes
// the file type bits and leaves the permission bits together with setuid, setgid and sticky, so an
// exact match also rules those out.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(ConversationStore, SavesReadsAndListsPrivately) {
    TempDir dir;
    ConversationStore store(dir / "tavlo" / "conversations", {}, stepping_clock());
    auto written = store.write("acct-1", kProject, chat("session-a"));
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(store.write("acct-1", kProject, chat("session-b", {}, "later chat")));

    auto listed = store.list("acct-1", kProject);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_FALSE(listed->notice);
    ASSERT_EQ(listed->conversations.size(), 2u);
    EXPECT_EQ(listed->conversations[0].id, "session-b");  // most recently saved first
    EXPECT_EQ(listed->conversations[0].first_prompt, "later chat");
    EXPECT_EQ(listed->conversations[0].turn_count, 2u);
    // Strictly greater holds because the clock never gives the same reading twice; the listing
    // order above rests on the same difference.
    EXPECT_GT(listed->conversations[0].updated_at, listed->conversations[1].updated_at);

    auto read = store.read("acct-1", kProject, "session-a");
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->conversation);
    // Compares the whole text, so a key that was added, lost or reordered on the way through the
    // store would fail here.
    EXPECT_EQ(read->conversation->dump(), chat("session-a"));

    // Neither the account nor the project appears on disk; everything is the user's alone.
    const fs::path folder = store.folder_of("acct-1", kProject);
    // Two levels lie between the root and the chats: the account's folder, then the project's
    // folder inside it.
    EXPECT_EQ(folder.parent_path().parent_path(), dir / "tavlo" / "conversations");
    EXPECT_EQ(folder.string().find("acct-1"), std::string::npos);
    EXPECT_EQ(mode_of(dir / "tavlo" / "conversations"), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "session-a.chat"), 0600u);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".chat") << entry.path();  // no temporary left
    }
    EXPECT_EQ(files, 2u);
}

TEST(ConversationStore, AccountsAndProjectsNeverSeeEachOther) {
    TempDir dir;
    ConversationStore store(dir / "conversations", {}, stepping_clock());
    ASSERT_TRUE(store.write("acct-1", kProject, chat("session-a")));
    // Each pair changes just one half of the key, so a store that ignored either the account or
    // the project would show session-a here.
    for (const auto& [account, project] :
         {std::pair{"acct-2", kProject},
          std::pair{"acct-1", std::string_view("/music/Other.flp")}}) {
        auto listed = store.list(account, project);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_TRUE(listed->conversations.empty()) << account << " " << project;
        auto read = store.read(account, project, "session-a");
        ASSERT_TRUE(read) << read.error();
        // A chat that does not exist is a successful read with an empty conversation, not an
        // error.
        EXPECT_FALSE(read->conversation);
    }
    EXPECT_EQ(store.list("acct-1", kProject)->conversations.size(), 1u);
}

TEST(ConversationStore, KeepsTheMostRecentlySavedChats) {
    TempDir dir;
    ConversationStore store(dir / "conversations", {.keep = 3}, stepping_clock());
    for (const auto* id : {"c1", "c2", "c3", "c4"})
        ASSERT_TRUE(store.write("a", kProject, chat(id)));
    // With room for three, saving c4 has already pushed out c1, leaving c2, c3, c4. This save
    // moves c2 to the end, so c5 then pushes out c3 rather than c2.
    ASSERT_TRUE(store.write("a", kProject, chat("c2")));  // saved again: now the newest
    ASSERT_TRUE(store.write("a", kProject, chat("c5")));
    auto listed = store.list("a", kProject);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& c : listed->conversations) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c5", "c2", "c4"}));
}

TEST(ConversationStore, DropsTheOldestPreviewsBeyondTheBudgetKeepingText) {
    TempDir dir;
    ConversationStore store(dir / "conversations", {.preview_budget = 250}, stepping_clock());
    ASSERT_TRUE(store.write("a", kProject, chat("old", {std::string(100, 'A')})));
    auto newer =
        store.write("a", kProject, chat("new", {std::string(100, 'B'), std::string(100, 'C')}));
    ASSERT_TRUE(newer) << newer.error();
    // 300 bytes over a budget of 250: the older chat's preview goes, the newer keeps both.
    EXPECT_EQ(newer->previews_dropped, 0u);
    auto old = store.read("a", kProject, "old");
    ASSERT_TRUE(old && old->conversation);
    const auto& step = (*old->conversation)["turns"][0]["steps"][0];
    EXPECT_FALSE(step.contains("render_preview_base64"));
    // The step itself stays in place and carries a marker, so a reader can tell a dropped preview
    // from a step that never had one.
    EXPECT_EQ(step["preview_dropped"], true);
    EXPECT_EQ((*old->conversation)["turns"][0]["assistant_text"], "answer");

    // One chat alone over the budget loses its own oldest previews first.
    auto big = store.write(
        "a", kProject,
        chat("new", {std::string(100, 'B'), std::string(100, 'C'), std::string(100, 'D')}));
    ASSERT_TRUE(big) << big.error();
    // This save replaces the earlier "new" chat, so its 300 bytes count once: dropping the first
    // 100 leaves 200, within 250. The count covers only the chat being saved, which is why the
    // earlier save returned 0 although it cost "old" its preview.
    EXPECT_EQ(big->previews_dropped, 1u);
    auto reread = store.read("a", kProject, "new");
    const auto& steps = (*reread->conversation)["turns"][0]["steps"];
    EXPECT_FALSE(steps[0].contains("render_preview_base64"));
    EXPECT_EQ(steps[1]["render_preview_base64"], std::string(100, 'C'));
    EXPECT_EQ(steps[2]["render_preview_base64"], std::string(100, 'D'));
}

TEST(ConversationStore, SetsCorruptFilesAsideAndStartsFresh) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The cases fail at different depths: a first line that does not parse, a valid summary with
    // no record after it, a record that is an array instead of an object, and a file with no lines
    // at all.
    const Case cases[] = {
        {"not json", "{{{ not json\n"},
        {"summary only",
         R"({"id":"bad","first_prompt":"","created_at":1,"updated_at":1,"turn_count":0,"preview_bytes":0})"
         "\n"},
        {"record is no chat",
         R"({"id":"bad","first_prompt":"","created_at":1,"updated_at":1,"turn_count":0,"preview_bytes":0})"
         "\n[1,2]\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ConversationStore store(dir / "conversations", {}, stepping_clock());
        // The good chat creates the folder and must still be listed after its damaged neighbour is
        // moved away.
        ASSERT_TRUE(store.write("a", kProject, chat("good")));
        const fs::path folder = store.folder_of("a", kProject);
        write_file(folder / "bad.chat", c.content);

        auto read = store.read("a", kProject, "bad");
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_FALSE(read->conversation) << c.name;
        EXPECT_EQ(read->notice.value_or(""), kConversationsSetAsideNotice) << c.name;
        EXPECT_FALSE(fs::exists(folder / "bad.chat")) << c.name;
        bool kept = false;
        // The test fixes only the start of the new name, so it searches by prefix and then
        // compares the content to show that the bytes were kept unchanged.
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("bad.chat.unreadable-")) {
                kept = read_file(entry.path()) == c.content;
            }
        }
        EXPECT_TRUE(kept) << c.name << ": the damaged file is kept for inspection";
        auto listed = store.list("a", kProject);
        ASSERT_TRUE(listed);
        // The read already gave the notice, and the renamed file must not be picked up again as a
        // chat.
        EXPECT_FALSE(listed->notice) << c.name;
        ASSERT_EQ(listed->conversations.size(), 1u);
        EXPECT_EQ(listed->conversations[0].id, "good");
    }
}

TEST(ConversationStore, ListingSetsABrokenFileAsideWithTheNotice) {
    TempDir dir;
    ConversationStore store(dir / "conversations", {}, stepping_clock());
    ASSERT_TRUE(store.write("a", kProject, chat("good")));
    write_file(store.folder_of("a", kProject) / "bad.chat", "garbage\n");
    auto listed = store.list("a", kProject);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->notice.value_or(""), kConversationsSetAsideNotice);
    ASSERT_EQ(listed->conversations.size(), 1u);
    // The first listing moved the file away, so a second one finds nothing wrong.
    EXPECT_FALSE(store.list("a", kProject)->notice);  // said once
}

// Numbers the store never writes: beyond any integer, a fraction, a count below zero, a count as
// text. Such a summary is none of ours: its file is set aside, not listed with a made-up count.
TEST(ConversationStore, ASummaryWithNumbersItNeverWritesIsSetAside) {
    // Each row spoils one number and keeps the other three valid, so a failure points to the check
    // for that field.
    const std::string summary_fields[] = {
        R"("created_at":1e30,"updated_at":2,"turn_count":1,"preview_bytes":0)",
        R"("created_at":1,"updated_at":2.5,"turn_count":1,"preview_bytes":0)",
        R"("created_at":1,"updated_at":2,"turn_count":-1,"preview_bytes":0)",
        R"("created_at":1,"updated_at":2,"turn_count":1,"preview_bytes":-1.5e30)",
        R"("created_at":1,"updated_at":2,"turn_count":"1","preview_bytes":0)",
    };
    for (const auto& fields : summary_fields) {
        TempDir dir;
        ConversationStore store(dir / "conversations", {}, stepping_clock());
        ASSERT_TRUE(store.write("a", kProject, chat("good")));
        // The record on the second line is well formed and its id matches, which leaves the
        // summary as the only reason to set the file aside.
        write_file(store.folder_of("a", kProject) / "odd.chat",
                   R"({"id":"odd","first_prompt":"x",)" + fields + "}\n" +
                       R"({"id":"odd","turns":[]})" + "\n");
        auto listed = store.list("a", kProject);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(listed->notice.value_or(""), kConversationsSetAsideNotice) << fields;
        ASSERT_EQ(listed->conversations.size(), 1u) << fields;
        EXPECT_EQ(listed->conversations[0].id, "good");
    }
}

TEST(ConversationStore, FollowsNoLinks) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    {
        // A link in place of the account's folder.
        ConversationStore store(dir / "conversations", {}, stepping_clock());
        // The path can be asked for before anything is saved. Only the root is created next, which
        // leaves the account folder's name free for the link.
        const fs::path folder = store.folder_of("a", kProject);
        fs::create_directories(folder.parent_path().parent_path());
        fs::create_directory_symlink(outside, folder.parent_path());
        auto written = store.write("a", kProject, chat("c1"));
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().find("symbolic link"), std::string::npos) << written.error();
        // The refusal must come before anything is created through the link, so the outside folder
        // stays empty.
        EXPECT_TRUE(fs::is_empty(outside));
    }
    {
        // A link in place of a chat file is replaced, never written through, and never read.
        ConversationStore store(dir / "other", {}, stepping_clock());
        ASSERT_TRUE(store.write("a", kProject, chat("c0")));
        const fs::path folder = store.folder_of("a", kProject);
        write_file(outside / "target", "precious");
        fs::create_symlink(outside / "target", folder / "c1.chat");
        auto read = store.read("a", kProject, "c1");
        ASSERT_TRUE(read) << read.error();
        // Only the missing conversation is required here; whether a notice comes with it is left
        // open.
        EXPECT_FALSE(read->conversation);
        // Takes a fresh id so that the save meets a link no earlier read has handled.
        fs::create_symlink(outside / "target", folder / "c2.chat");
        ASSERT_TRUE(store.write("a", kProject, chat("c2")));
        EXPECT_EQ(read_file(outside / "target"), "precious");
        EXPECT_FALSE(fs::is_symlink(folder / "c2.chat"));
    }
}

TEST(ConversationStore, RefusesWhatIsNoChatBeforeTouchingDisk) {
    TempDir dir;
    ConversationStore store(dir / "conversations", {.max_file_bytes = 4096}, stepping_clock());
    // Pairs an input with a fragment of the error it must give. The last text is over the
    // 4096-byte limit and is not JSON either, so expecting the size message shows that the length
    // is checked before parsing.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "not a JSON object"},
        {R"({"id":"../x","turns":[]})", "\"id\""},
        {R"({"id":"ok"})", "\"turns\""},
        {std::string(5000, ' '), "more than"},
    };
    for (const auto& [text, expected] : cases) {
        auto written = store.write("a", kProject, text);
        ASSERT_FALSE(written) << text;
        EXPECT_NE(written.error().find(expected), std::string::npos) << written.error();
    }
    // Reading checks the id as well, and a bad one is an error, unlike a well-formed id with no
    // chat behind it.
    auto read = store.read("a", kProject, "../escape");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("Refused conversation id"), std::string::npos);
    EXPECT_FALSE(store.write("", kProject, chat("c")));
    EXPECT_FALSE(fs::exists(dir / "conversations" / "a"));
}

TEST(ConversationStore, RootFollowsTheDataDirectory) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", "/data").set("HOME", "/home/p");
    EXPECT_EQ(default_conversations_root(), fs::path("/data/tavlo/conversations"));
    // A relative data directory is ignored, and the path falls back to HOME, which still holds the
    // value set above.
    env.set("XDG_DATA_HOME", "relative");
    EXPECT_EQ(default_conversations_root(), fs::path("/home/p/.local/share/tavlo/conversations"));
}

}  // namespace
}  // namespace tavlo
