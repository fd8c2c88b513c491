/*
 * Drives the chat and checkpoint commands through a real dispatcher, store and temporary folder,
 * with only the opener and the live save replaced by recorders. The tests cover the round trip of
 * a chat, the refusal of bad arguments, which files count as checkpoints, and restoring with its
 * undo. Each test builds its own fixture, so no files or counts carry over between them.
 */
#include "shell/commands/conversation_commands.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "conversations/checkpoint_browser.h"
#include "shell/shell_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Holds one project file containing "v1" and the commands wired to it. The service lambdas capture
// this, so the object must stay where it was built. The dispatcher is declared last and is
// therefore destroyed before the state those lambdas use.
struct Fixture {
    TempDir dir;
    fs::path project = dir / "music" / "Track.flp";
    // Paths given to the fake opener, in call order; an empty list proves that nothing was
    // reopened.
    std::vector<fs::path> opened;
    // Number of live saves requested, so a test can tell that a restore asked for exactly one.
    int flushes = 0;
    std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
    std::unique_ptr<Dispatcher> dispatcher;

    Fixture() {
        write_file(project, "v1");
        register_conversation_commands(
            *registry,
            {.store = std::make_shared<ConversationStore>(dir / "data" / "conversations"),
             .resolve_active_project = [this] { return project; },
             .open_project = [this](const fs::path& p) -> std::expected<void, std::string> {
                 opened.push_back(p);
                 return {};
             },
             .flush_live_save = [this] { ++flushes; }});
        dispatcher = std::make_unique<Dispatcher>(registry);
    }
    // Lets jobs still running finish while the members they reach through this are alive.
    ~Fixture() { dispatcher->wait_idle(); }
    CommandResult call(std::string_view name, const json& args) {
        return testing::dispatch_and_wait(*dispatcher, name, args);
    }
};

TEST(ConversationCommands, SaveListAndReadBackPerAccount) {
    Fixture f;
    const json where = {{"accountId", "user-1"}, {"projectPath", f.project.string()}};
    json write_args = where;
    write_args["conversation"] =
        R"({"id":"session-1","turns":[{"user_prompt":"make a beat","steps":[]}]})";
    auto written = f.call("write_conversation", write_args);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ((*written)["summary"]["first_prompt"], "make a beat");

    auto listed = f.call("list_conversations", where);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["conversations"].size(), 1u);
    EXPECT_EQ((*listed)["conversations"][0]["turn_count"], 1);
    EXPECT_TRUE((*listed)["notice"].is_null());

    json read_args = where;
    read_args["conversationId"] = "session-1";
    auto read = f.call("read_conversation", read_args);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["conversation"]["turns"][0]["user_prompt"], "make a beat");

    // Same project and same conversation id under another account: the read succeeds but finds
    // nothing, which shows that the account is part of the key.
    read_args["accountId"] = "user-2";
    auto other = f.call("read_conversation", read_args);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE((*other)["conversation"].is_null());
}

TEST(ConversationCommands, RefuseBadArgumentsByName) {
    Fixture f;
    // Each case spoils one argument by leaving it out, giving it the wrong type or, for the second
    // path, embedding a zero byte. The explicit length 8 keeps the bytes after that zero, which a
    // plain C string would cut off at "/p".
    const std::tuple<const char*, json, const char*> cases[] = {
        {"list_conversations", {{"projectPath", "/p.flp"}}, "`accountId`"},
        {"list_conversations",
         {{"accountId", "a"}, {"projectPath", std::string("/p\0x.flp", 8)}},
         "`projectPath`"},
        {"read_conversation",
         {{"accountId", "a"}, {"projectPath", "/p.flp"}, {"conversationId", 3}},
         "`conversationId`"},
        {"write_conversation", {{"accountId", "a"}, {"projectPath", "/p.flp"}}, "`conversation`"},
        {"list_checkpoints", {{"projectPath", true}}, "`projectPath`"},
        {"restore_checkpoint", json::object(), "`checkpointPath`"},
    };
    for (const auto& [name, args, key] : cases) {
        auto result = f.call(name, args);
        ASSERT_FALSE(result) << name << " " << args.dump();
        EXPECT_NE(result.error().find(key), std::string::npos) << result.error();
    }
    // The store's folder was never created, so the refusals came before anything was written.
    EXPECT_FALSE(fs::exists(f.dir / "data"));
}

TEST(ConversationCommands, ListCheckpointsNewestFirstOnlyExactRegularFilesOfTheProject) {
    Fixture f;
    auto first = create_project_checkpoint_for(f.project, "Bass line!", kCheckpointKeep);
    ASSERT_TRUE(first) << first.error();
    // Two bytes, which the listing must report as the size of the second checkpoint.
    write_file(f.project, "v2");
    auto second = create_project_checkpoint_for(f.project, "Add drums", kCheckpointKeep);
    ASSERT_TRUE(second) << second.error();
    // Another project's checkpoint in the same folder, a producer's own file, a link.
    const fs::path other = f.project.parent_path() / "Other.flp";
    write_file(other, "other");
    ASSERT_TRUE(create_project_checkpoint_for(other, "theirs", kCheckpointKeep));
    const fs::path folder = f.project.parent_path() / ".tavlo-checkpoints";
    write_file(folder / "my backup.flp", "mine");
    // The link has a well-formed checkpoint name and points at a real checkpoint, so only its
    // being a link can exclude it. Its high leading number would otherwise be expected to place it
    // among the newest.
    fs::create_symlink(first->path, folder / "9999999999999-000001-link.flp");

    auto listed = f.call("list_checkpoints", {{"projectPath", f.project.string()}});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u) << listed->dump();
    EXPECT_EQ((*listed)[0]["path"], second->path);
    // Labels come back normalized: "Add drums" is listed as "add drums", and "Bass line!" loses
    // both its capital and its punctuation.
    EXPECT_EQ((*listed)[0]["label"], "add drums");
    EXPECT_EQ((*listed)[0]["created_at"], second->created_at);
    EXPECT_EQ((*listed)[0]["size"], 2);
    EXPECT_EQ((*listed)[1]["label"], "bass line");

    // Neither the project nor its folder exists here, and the answer is an empty list, not an
    // error.
    auto none = f.call("list_checkpoints", {{"projectPath", (f.dir / "new" / "A.flp").string()}});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(ConversationCommands, RestoreCheckpointsTheCurrentStateFirstSoItCanBeUndone) {
    Fixture f;
    auto older = create_project_checkpoint_for(f.project, "first", kCheckpointKeep);
    ASSERT_TRUE(older) << older.error();
    // This content exists only in the project file, so finding it again later proves that the
    // restore saved it first.
    write_file(f.project, "v2 with edits");

    auto restored = f.call("restore_checkpoint", {{"checkpointPath", older->path}});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file(f.project), "v1");
    EXPECT_EQ(f.flushes, 1);
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0], f.project);
    // The reply names the checkpoint made of the state just before the restore.
    const std::string undo = (*restored)["undo"]["path"];
    EXPECT_NE(undo.find("before-restore"), std::string::npos) << undo;
    EXPECT_EQ(read_file(undo), "v2 with edits");
    EXPECT_EQ((*restored)["restored"]["restored_from"], older->path);

    // The undo copy is an ordinary checkpoint, so the same command takes the project back to the
    // edited state.
    auto undone = f.call("restore_checkpoint", {{"checkpointPath", undo}});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(read_file(f.project), "v2 with edits");
}

TEST(ConversationCommands, RestoreKeepsTheChosenCheckpointWhenTheFolderIsFull) {
    Fixture f;
    auto oldest = create_project_checkpoint_for(f.project, "oldest", kCheckpointKeep);
    ASSERT_TRUE(oldest);
    // Counting starts at 1 because the oldest checkpoint is already there, so the folder ends up
    // holding exactly kCheckpointKeep. The restore then adds its own undo copy, and making room
    // for it must not cost the chosen checkpoint its content.
    for (size_t i = 1; i < kCheckpointKeep; ++i) {
        ASSERT_TRUE(create_project_checkpoint_for(f.project, "turn", kCheckpointKeep));
    }
    write_file(f.project, "now");
    auto restored = f.call("restore_checkpoint", {{"checkpointPath", oldest->path}});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file(f.project), "v1");
}

TEST(ConversationCommands, RestoreRefusesWhatIsNoCheckpoint) {
    Fixture f;
    const fs::path folder = f.project.parent_path() / ".tavlo-checkpoints";
    write_file(folder / "mine.flp", "x");
    write_file(f.dir / "1700000000000-000000-turn.flp", "x");
    // In order: a file in the right folder with the wrong kind of name, a proper name outside the
    // folder, and a proper name in the right folder with no file behind it. The first exists on
    // disk yet gets the same message as the missing one.
    const std::pair<fs::path, const char*> cases[] = {
        {folder / "mine.flp", "does not exist"},
        {f.dir / "1700000000000-000000-turn.flp", "must reside inside"},
        {folder / "1700000000000-000000-gone.flp", "does not exist"},
    };
    for (const auto& [path, expected] : cases) {
        auto result = f.call("restore_checkpoint", {{"checkpointPath", path.string()}});
        ASSERT_FALSE(result) << path;
        EXPECT_NE(result.error().find(expected), std::string::npos) << result.error();
    }
    // A refused restore must leave the project unchanged and must not reopen it.
    EXPECT_EQ(read_file(f.project), "v1");
    EXPECT_TRUE(f.opened.empty());
}

}  // namespace
}  // namespace tavlo
