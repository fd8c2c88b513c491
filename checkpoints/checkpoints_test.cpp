#include "checkpoints/checkpoints.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/path_text.h"
#include "base/test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lists the direct entries of a folder by name, with files, folders and links alike, so an exact
// comparison also catches stray temporary files. The iterator overload used here throws when the
// folder cannot be opened.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Filters names_in by prefix and keeps its sorted order. Callers pass the project name with a
// trailing dot: "Song.flp." matches a leftover such as "Song.flp.reverting-1" but not "Song.flp"
// itself.
std::vector<std::string> names_starting(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& name : names_in(folder)) {
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

// The returned clock gives the same instant on each call, so two checkpoints made with it differ
// only by sequence number and label.
CheckpointClock fixed_clock(int64_t millis) {
    return [millis] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    };
}

TEST(CheckpointSlug, LabelsBecomeFileNameSafe) {
    const std::string sixty(60, 'q');
    // Pairs of label and expected slug. In "Café crème brûlée" the two bytes of the first "é" and
    // the space after it form one run and give a single "-", hence "caf-cr-me". With 26 letters
    // before " tail", the dash is byte 27 and "t" byte 28, so the cut falls after "-t".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "turn"},
        {"?!... --- ***", "turn"},
        {"Make it LOUDER, please!", "make-it-louder-please"},
        {"808 trap bounce @ 142 BPM", "808-trap-bounce-142-bpm"},
        {"  --leading and trailing--  ", "leading-and-trailing"},
        {sixty, std::string(28, 'q')},
        // The 28th byte would be the "-" before "tail": it is dropped, not kept.
        {std::string(27, 'a') + " tail", std::string(27, 'a')},
        {std::string(26, 'a') + " tail", std::string(26, 'a') + "-t"},
        // Leading separators add nothing, so they take none of the 28 bytes.
        {"** " + std::string(30, 'b'), std::string(28, 'b')},
        {"Café crème brûlée", "caf-cr-me-br-l-e"},
        {"ÉÉÉ", "turn"},
        {"日本語 mix", "mix"},
    };
    for (const auto& [label, slug] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(checkpoint_slug(label), slug);
    }
}

TEST(CheckpointName, TimeAndSequenceArePaddedSoNamesSortByAge) {
    EXPECT_EQ(checkpoint_file_name(1700000000123, 7, "kick"), "1700000000123-000007-kick.flp");
    // Six digits is a minimum width for the sequence, not a limit: 1234567 is written in full
    // rather than cut.
    EXPECT_EQ(checkpoint_file_name(5, 1234567, "x"), "0000000000005-1234567-x.flp");
    // The time part decides the order before sequence and slug are looked at: 0000000000999 sorts
    // below 0000000001000 although 999999 and "z" are the larger later parts. Without zero
    // padding, "999" would sort after "1000".
    EXPECT_LT(checkpoint_file_name(999, 999999, "z"), checkpoint_file_name(1000, 0, "a"));
}

// What rotation and the checkpoint browser take for a checkpoint: the names
// checkpoint_file_name gives and nothing else.
TEST(CheckpointName, ParsesOnlyTheExactForm) {
    // Each rejected name breaks one rule of the form: extension case, 13-digit time, 6-digit
    // sequence, lower-case slug, no leading, doubled or missing slug text, nothing before the
    // time. The last value is 2^64, one more than uint64_t can hold, so the parser must detect
    // overflow instead of wrapping to 0.
    const std::pair<const char*, bool> cases[] = {
        {"1700000000000-000001-add-drums.flp", true},
        {"1700000000000-000001-add-drums.FLP", false},
        {"170000000000-000001-turn.flp", false},
        {"1700000000000-00001-turn.flp", false},
        {"1700000000000-000001-Turn.flp", false},
        {"1700000000000-000001--turn.flp", false},
        {"1700000000000-000001-.flp", false},
        {"x1700000000000-000001-turn.flp", false},
        {"1700000000000-000001-add--drums.flp", false},  // checkpoint_slug keeps one "-"
        // Past what 64 bits hold: no name this code writes.
        {"18446744073709551616-000001-turn.flp", false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(parse_checkpoint_name(name).has_value(), ok) << name;
    // Round trip through the writer and the parser. The slug itself contains a "-", so only the
    // first two dashes may act as separators.
    const auto parts = parse_checkpoint_name(checkpoint_file_name(1700000000000, 2, "add-drums"));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->millis, 1700000000000u);
    EXPECT_EQ(parts->sequence, 2u);
    EXPECT_EQ(parts->slug, "add-drums");
}

TEST(CheckpointCreate, CopiesTheProjectAndRecordsIt) {
    TempDir dir;
    const fs::path project = dir.path() / "Beat.flp";
    // The content includes control bytes, so the comparison below needs a byte-for-byte copy.
    write_file(project, "project bytes\n\x01\x02");
    auto info = create_project_checkpoint_for(project, "Add 808s", kCheckpointKeep,
                                              fixed_clock(1700000000123));
    ASSERT_TRUE(info) << info.error();
    const fs::path folder = dir.path() / ".tavlo-checkpoints";
    // Only the time prefix and the slug suffix are pinned; the sequence number between them is
    // left open.
    EXPECT_THAT(info->checkpoint_id, StartsWith("1700000000123-"));
    EXPECT_THAT(info->checkpoint_id, EndsWith("-add-808s"));
    // The id is the file name without ".flp", so a path can be rebuilt from folder and id.
    EXPECT_EQ(info->path, (folder / (info->checkpoint_id + ".flp")).string());
    EXPECT_EQ(info->project_path, project.string());
    EXPECT_EQ(info->created_at, "1700000000123");
    EXPECT_EQ(read_file(info->path), read_file(project));
    // Two records are written: one for the folder, naming the project checkpointed last, and one
    // beside the copy, naming the project of that copy. A revert reads the second first.
    EXPECT_EQ(read_file(folder / ".target_project"), project.string());
    EXPECT_EQ(read_file(info->path + ".project"), project.string());

    // The conversion goes through to_json, and ordered_json keeps insertion order, so this pins
    // the order of the keys as well as their names.
    const nlohmann::ordered_json j = *info;
    std::vector<std::string> keys;
    for (const auto& [key, _] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"checkpoint_id", "path", "project_path", "created_at"}));
}

TEST(CheckpointCreate, TwoInOneMillisecondGetDistinctSequenceNumbers) {
    TempDir dir;
    const fs::path project = dir.path() / "song.flp";
    write_file(project, "v1");
    // Clock and label are the same for both calls, so the sequence number is all that keeps the
    // second copy from landing on the first.
    auto first = create_project_checkpoint_for(project, "same", kCheckpointKeep, fixed_clock(42));
    write_file(project, "v2");
    auto second = create_project_checkpoint_for(project, "same", kCheckpointKeep, fixed_clock(42));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->path, second->path);
    // Same time part, consecutive sequence parts, and the later one sorts last.
    const std::string a = first->checkpoint_id, b = second->checkpoint_id;
    EXPECT_EQ(a.substr(0, 14), "0000000000042-");
    EXPECT_EQ(b.substr(0, 14), "0000000000042-");
    // The time takes characters 0 to 12 and its dash is 13, so the six sequence digits start at
    // 14: in "0000000000042-000007-same" they are "000007". The values are compared relative to
    // each other, which makes the test independent of where the counter stood.
    EXPECT_EQ(std::stoull(b.substr(14, 6)), std::stoull(a.substr(14, 6)) + 1);
    EXPECT_LT(a, b);
    EXPECT_EQ(read_file(first->path), "v1");
    EXPECT_EQ(read_file(second->path), "v2");
}

TEST(CheckpointCreate, TheTwentySixthRotatesTheOldestAndLeavesOtherFiles) {
    TempDir dir;
    const fs::path project = dir.path() / "song.flp";
    write_file(project, "p");
    const fs::path folder = dir.path() / ".tavlo-checkpoints";
    // The name has the full checkpoint form and the oldest possible time, so only its being a
    // folder keeps it out of rotation. The call also creates the checkpoint folder around it.
    fs::create_directories(folder / "0000000000000-000000-a-folder.flp");
    write_file(folder / "notes.txt", "mine");
    write_file(folder / "0000000000000-000000-old.flp.bak", "mine");
    write_file(folder / ".flp", "no extension");
    std::vector<std::string> created;
    for (int i = 0; i < 26; ++i) {
        // Each round moves the clock on by one millisecond, from 1000 to 1025, so the age order is
        // known and the first file created is the one to go.
        auto info =
            create_project_checkpoint_for(project, "turn", kCheckpointKeep, fixed_clock(1000 + i));
        ASSERT_TRUE(info) << info.error();
        created.push_back(fs::path(info->path).filename().string());
    }
    // Of the 26 files, created[0] must be gone and the other 25 remain, each with its ".project"
    // record. The exact set comparison below also fails if the record of the removed checkpoint is
    // left behind.
    std::set<std::string> expected(created.begin() + 1, created.end());
    for (auto it = created.begin() + 1; it != created.end(); ++it)
        expected.insert(*it + ".project");
    for (const char* other : {"0000000000000-000000-a-folder.flp", "notes.txt",
                              "0000000000000-000000-old.flp.bak", ".flp", ".target_project"}) {
        expected.insert(other);
    }
    EXPECT_EQ(names_in(folder), expected);
}

// Only regular files named as checkpoints are counted and removed, each with its record; a
// producer's own songs, links and folders in the checkpoint folder are never touched.
TEST(CheckpointRotate, CountsOnlyRegularFilesNamedAsCheckpoints) {
    TempDir dir;
    const fs::path folder = dir.path() / ".tavlo-checkpoints";
    std::vector<std::string> checkpoints;
    // Four checkpoints at times 1000 to 1003, each with its record.
    for (int i = 0; i < 4; ++i) {
        checkpoints.push_back(checkpoint_file_name(1000 + i, 0, "turn"));
        write_file(folder / checkpoints.back(), "c");
        write_file(folder / (checkpoints.back() + ".project"), "/p/Song.flp");
    }
    // Lies outside the checkpoint folder and is reached only through the link made below, so
    // damage to it would mean that rotation followed the link.
    write_file(dir.path() / "kept.flp", "linked");
    // The small times here lie below 1000, so these files would sort as the oldest and be deleted
    // first if rotation took them for checkpoints. Wrongly counting one would also push out a real
    // checkpoint that should stay.
    const std::vector<std::string> others = {
        "0000000000001-000000-song.FLP",      // upper case: not a name this folder writes
        "0000000000002-000000-Song.flp",      // upper-case slug
        "000000000003-000000-short.flp",      // 12-digit time
        "0000000000004-00000-short.flp",      // 5-digit sequence
        "0000000000005-000000-.flp",          // no slug
        "99999999999999999999-000000-x.flp",  // a time past 64 bits
        "0000000000006-000000-x.flp.bak",    "Beat.flp", "My Song 2.flp", ".target_project",
    };
    for (const auto& name : others) write_file(folder / name, "mine");
    fs::create_directories(folder / "0000000000007-000000-folder.flp");
    // The link's name is a valid checkpoint name, so it takes a look at the file type, without
    // following the link, to leave it out.
    fs::create_symlink(dir.path() / "kept.flp", folder / "0000000000008-000000-link.flp");

    ASSERT_TRUE(rotate_checkpoints(folder, 2));

    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({"0000000000007-000000-folder.flp", "0000000000008-000000-link.flp"});
    // With a keep count of 2, the checkpoints of times 1000 and 1001 go together with their
    // records, and indexes 2 and 3 stay.
    for (int i = 2; i < 4; ++i) {
        expected.insert(checkpoints[i]);
        expected.insert(checkpoints[i] + ".project");
    }
    EXPECT_EQ(names_in(folder), expected);
    EXPECT_EQ(read_file(dir.path() / "kept.flp"), "linked");
}

// A clock set back, or checkpoints from a clock ahead: the new checkpoint sorts oldest, but it is
// the one the caller is handed, so it stays.
TEST(CheckpointRotate, NeverRemovesTheCheckpointJustWritten) {
    TempDir dir;
    const fs::path project = dir.path() / "Song.flp";
    write_file(project, "now");
    const fs::path folder = dir.path() / ".tavlo-checkpoints";
    // Fills the folder to exactly the keep count with files dated far after the new checkpoint's
    // time of 1000. They get no records, which rotation has to cope with as well.
    for (int i = 0; i < 25; ++i) {
        write_file(folder / checkpoint_file_name(9000000000000 + i, 0, "future"), "later");
    }
    auto info = create_project_checkpoint_for(project, "turn", kCheckpointKeep, fixed_clock(1000));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(read_file(info->path), "now");
    // The new copy makes 26, one over the limit. By name the new one is the oldest, but it is
    // exempt, so the next oldest goes: future file 0 is removed and future file 1 stays.
    EXPECT_FALSE(fs::exists(folder / checkpoint_file_name(9000000000000, 0, "future")));
    EXPECT_TRUE(fs::exists(folder / checkpoint_file_name(9000000000001, 0, "future")));
}

TEST(CheckpointErrors, CreationFailuresAreNamed) {
    TempDir dir;
    // Neither the file nor its folder exists. The check at the end of this step makes sure the
    // refusal comes before a folder is created.
    const fs::path missing = dir.path() / "gone" / "song.flp";
    auto out = create_project_checkpoint_for(missing, "x", kCheckpointKeep);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Active FL Studio project does not exist at " + missing.string());
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));

    // The root path has no folder beside it to hold checkpoints, so this ends with an error of its
    // own before the project file is looked at.
    out = create_project_checkpoint_for("/", "x", kCheckpointKeep);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Invalid project directory for /");

    // The checkpoint folder's name is taken by a file.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked);
    write_file(blocked / "song.flp", "p");
    write_file(blocked / ".tavlo-checkpoints", "a file");
    out = create_project_checkpoint_for(blocked / "song.flp", "x", kCheckpointKeep);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Failed creating checkpoint directory " +
                               (blocked / ".tavlo-checkpoints").string() +
                               ": Not a directory (os error 20)");

    // A folder where the project file should be: the copy fails and leaves no partial file.
    const fs::path folder_project = dir.path() / "odd" / "song.flp";
    // Creates a folder named song.flp. The path exists, so the call gets past the missing-project
    // error and fails only at the copy, after the checkpoint folder was made.
    fs::create_directories(folder_project);
    out = create_project_checkpoint_for(folder_project, "x", kCheckpointKeep);
    ASSERT_FALSE(out);
    // The copy's name holds the real time and a sequence number, so only the parts of the message
    // before and after them are compared.
    EXPECT_THAT(out.error(),
                StartsWith("Failed copying checkpoint " + folder_project.string() + " -> " +
                           (dir.path() / "odd" / ".tavlo-checkpoints").string() + "/"));
    EXPECT_THAT(out.error(), EndsWith("-x.flp: Is a directory (os error 21)"));
    // The checkpoint folder itself stays but must be empty: no partial copy, no temporary file and
    // neither of the two records.
    EXPECT_TRUE(fs::is_empty(dir.path() / "odd" / ".tavlo-checkpoints"));

    // A missing folder is reported as an error; it does not count as a folder with nothing to
    // rotate.
    auto rotated = rotate_checkpoints(dir.path() / "nowhere", 25);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error(), "Failed reading " + (dir.path() / "nowhere").string() +
                                   ": No such file or directory (os error 2)");
}

TEST(CheckpointCreate, SyncCheckpointsTheActiveProject) {
    TempDir dir;
    const fs::path project = dir.path() / "Active.flp";
    write_file(project, "live");
    // The project comes from the resolver alone, and the checkpoint must land beside that project.
    auto info = create_checkpoint_sync("Live one", [&] { return project; });
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->project_path, project.string());
    EXPECT_EQ(fs::path(info->path).parent_path(), dir.path() / ".tavlo-checkpoints");
    EXPECT_EQ(read_file(info->path), "live");
}

// Records what the revert asked of its collaborators.
struct Collaborators {
    // What the resolver hands out. Left empty in tests that expect the resolver not to be called.
    fs::path active_project;
    // Tells a revert that used a record or an explicit target (0) from one that fell back on the
    // active project (1).
    int resolver_calls = 0;
    std::vector<fs::path> opened;
    // When set, the opener still notes the path and then fails with this text.
    std::optional<std::string> open_error;

    // The returned function holds a pointer to this object, so the object must stay alive and in
    // place for as long as the function may be called. The same goes for opener().
    ActiveProjectResolver resolver() {
        return [this] {
            ++resolver_calls;
            return active_project;
        };
    }
    ProjectOpener opener() {
        return [this](const fs::path& path) -> std::expected<void, std::string> {
            opened.push_back(path);
            if (open_error) return std::unexpected(*open_error);
            return {};
        };
    }
};

// A project with one checkpoint of its earlier content, then changed.
struct RevertFixture {
    // Declared before project, whose initializer calls dir.path(): members are initialized in
    // declaration order.
    TempDir dir;
    fs::path project = dir.path() / "Song.flp";
    fs::path checkpoint;
    RevertFixture() {
        write_file(project, "before the turn");
        auto info = create_project_checkpoint_for(project, "turn", kCheckpointKeep);
        // A constructor cannot use the ASSERT macros, which return from the function on failure.
        // The failure is noted here, and the next line falls back to an empty path so that a
        // failed result is not dereferenced.
        EXPECT_TRUE(info) << info.error();
        checkpoint = info ? fs::path(info->path) : fs::path();
        // Leaves project and checkpoint with different bytes, so a test can tell from the content
        // whether a revert took place.
        write_file(project, "after the turn");
    }
};

TEST(CheckpointRevert, RestoresThroughStagingAndReopens) {
    RevertFixture f;
    Collaborators c;
    auto out =
        revert_project_checkpoint_at(f.checkpoint, std::nullopt, true, c.resolver(), c.opener());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(f.project), "before the turn");
    // The staging copy sits beside the project under "Song.flp." plus a suffix; after a successful
    // revert it has become the project and nothing of that name remains.
    EXPECT_EQ(names_starting(f.dir.path(), "Song.flp."), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(f.checkpoint));  // a revert can be repeated
    EXPECT_EQ(c.opened, std::vector<fs::path>{f.project});
    // The checkpoint's own record names the project, so the active one is not asked for.
    EXPECT_EQ(c.resolver_calls, 0);
    const nlohmann::ordered_json j = *out;
    // Comparing the dumped text checks the order of the keys too.
    EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"ok", true},
                                                {"restored_from", f.checkpoint.string()},
                                                {"project_path", f.project.string()},
                                                {"reopened", true}})
                            .dump());

    auto quiet =
        revert_project_checkpoint_at(f.checkpoint, std::nullopt, false, c.resolver(), c.opener());
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(quiet->reopened);
    // Still the one entry from the first revert: without the reopen flag the opener is not called.
    EXPECT_EQ(c.opened.size(), 1u);
}

TEST(CheckpointRevert, TargetChoices) {
    RevertFixture f;
    const fs::path folder_record = f.checkpoint.parent_path() / ".target_project";
    const fs::path own_record = f.checkpoint.string() + ".project";
    // One way of setting up the three sources of a target, with the path that must win and the
    // number of resolver calls expected.
    struct Case {
        const char* name;
        std::optional<fs::path> explicit_target;
        std::optional<std::string> own;     // nothing: no record of the checkpoint's own
        std::optional<std::string> record;  // nothing: no record of the folder's
        fs::path expected;
        int resolver_calls;
    };
    // The folders of these targets do not exist when a case starts, so a successful revert also
    // shows that missing parent folders are created.
    const fs::path active = f.dir.path() / "active" / "Open.flp";
    const fs::path elsewhere = f.dir.path() / "elsewhere" / "deep" / "Copy.flp";
    const fs::path other = f.dir.path() / "elsewhere" / "Other.flp";
    // From the strongest source to the weakest: explicit target, own record, folder record, active
    // project. A folder record that is missing, not valid UTF-8 or holds a NUL leads to the active
    // project with one resolver call. One that is only white space instead gives the agent project
    // beside the checkpoint folder, with no call. U+3000 is the ideographic space, so trimming
    // must know more than ASCII white space.
    const std::vector<Case> cases = {
        {"explicit target wins", elsewhere, other.string(), f.project.string(), elsewhere, 0},
        {"the checkpoint's own record wins over the folder's", std::nullopt, elsewhere.string(),
         other.string(), elsewhere, 0},
        {"no own record: the folder's, white space trimmed", std::nullopt, std::nullopt,
         " \t" + elsewhere.string() + "\n\u3000", elsewhere, 0},
        {"no record: the active project", std::nullopt, std::nullopt, std::nullopt, active, 1},
        {"unreadable record: the active project", std::nullopt, std::nullopt,
         std::string("\xFF\xFE"), active, 1},
        {"record with a NUL: the active project", std::nullopt, std::nullopt,
         elsewhere.string() + std::string(1, '\0') + ".x", active, 1},
        {"empty record: the agent project beside the folder", std::nullopt, std::nullopt,
         std::string(" \n"), f.dir.path() / "Ravik Agent.flp", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are removed first, so each case sees only what it sets itself, not what the
        // fixture or the previous case wrote.
        fs::remove(own_record);
        fs::remove(folder_record);
        if (c.own) write_file(own_record, *c.own);
        if (c.record) write_file(folder_record, *c.record);
        // Clears targets restored by earlier cases; otherwise an old file with the right bytes
        // could hide a revert that wrote elsewhere.
        fs::remove_all(f.dir.path() / "active");
        fs::remove_all(f.dir.path() / "elsewhere");
        Collaborators collab{.active_project = active};
        auto out = revert_project_checkpoint_at(f.checkpoint, c.explicit_target, true,
                                                collab.resolver(), collab.opener());
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->project_path, c.expected.string());
        EXPECT_EQ(read_file(c.expected), "before the turn");
        EXPECT_EQ(collab.resolver_calls, c.resolver_calls);
        EXPECT_EQ(collab.opened, std::vector<fs::path>{c.expected});
        // This path is the losing candidate in the first two cases, so its appearance would mean a
        // weaker source was used.
        EXPECT_FALSE(fs::exists(other));
    }
}

// A checkpoint's own record that names no project is an error, never a guess at another one.
TEST(CheckpointRevert, AnOwnRecordThatNamesNoProjectIsRefused) {
    RevertFixture f;
    const fs::path own_record = f.checkpoint.string() + ".project";
    // The length 10 is needed to keep the NUL: 8 bytes of "/p/A.flp", the NUL and "B". Built from
    // the literal alone, the string would end after the 8th byte. The same kinds of content in the
    // folder's record are tolerated and lead to a fallback, as TargetChoices shows.
    for (const std::string& content : {std::string(), std::string("/p/A.flp\0B", 10)}) {
        write_file(own_record, content);
        Collaborators c{.active_project = f.dir.path() / "Active.flp"};
        auto out = revert_project_checkpoint_at(f.checkpoint, std::nullopt, true, c.resolver(),
                                                c.opener());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Failed reading checkpoint record " + own_record.string() +
                                   ": it names no project file");
        // The refusal comes before anything is written or resolved, so both the project and the
        // would-be fallback are unaffected.
        EXPECT_EQ(read_file(f.project), "after the turn");
        EXPECT_EQ(c.resolver_calls, 0);
        EXPECT_FALSE(fs::exists(f.dir.path() / "Active.flp"));
    }
}

// Two songs in one folder share the checkpoint folder: each checkpoint restores its own song,
// whichever was checkpointed last and in whatever order the reverts come.
TEST(CheckpointRevert, EachCheckpointRestoresOnlyItsOwnProject) {
    for (const bool a_first : {true, false}) {
        SCOPED_TRACE(a_first ? "A reverted first" : "B reverted first");
        TempDir dir;
        const fs::path a = dir.path() / "Song A.flp", b = dir.path() / "Song B.flp";
        write_file(a, "A before");
        write_file(b, "B before");
        auto ca = create_project_checkpoint_for(a, "a", kCheckpointKeep);
        // This call rewrites the folder's record to name Song B. A revert of A that went by the
        // folder's record would therefore put A's bytes into B.
        auto cb = create_project_checkpoint_for(b, "b", kCheckpointKeep);
        ASSERT_TRUE(ca && cb);
        write_file(a, "A after");
        write_file(b, "B after");
        Collaborators c{.active_project = dir.path() / "Active.flp"};
        // Reverts without reopening and returns the path that was written, or an empty string
        // after a failure, which then fails the path comparison as well.
        auto revert = [&](const CheckpointInfo& info) {
            auto out = revert_project_checkpoint_at(info.path, std::nullopt, false, c.resolver(),
                                                    c.opener());
            EXPECT_TRUE(out) << out.error();
            return out ? out->project_path : std::string();
        };
        if (a_first) {
            EXPECT_EQ(revert(*ca), a.string());
            EXPECT_EQ(read_file(a), "A before");
            // Checked between the two reverts, since after both of them a write to the wrong song
            // could have been covered up by the second.
            EXPECT_EQ(read_file(b), "B after");
            EXPECT_EQ(revert(*cb), b.string());
        } else {
            EXPECT_EQ(revert(*cb), b.string());
            EXPECT_EQ(read_file(a), "A after");
            EXPECT_EQ(read_file(b), "B before");
            EXPECT_EQ(revert(*ca), a.string());
        }
        EXPECT_EQ(read_file(a), "A before");
        EXPECT_EQ(read_file(b), "B before");
        EXPECT_EQ(c.resolver_calls, 0);
        EXPECT_FALSE(fs::exists(dir.path() / "Active.flp"));
    }
}

TEST(CheckpointRevert, OpenerFailureComesAfterTheFileWasRestored) {
    RevertFixture f;
    Collaborators c{.open_error = "macOS open exited with status exit status: 1"};
    auto out =
        revert_project_checkpoint_at(f.checkpoint, std::nullopt, true, c.resolver(), c.opener());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "macOS open exited with status exit status: 1");
    // An error from revert does not imply an unchanged project: the opener runs last, when the old
    // content is already in place.
    EXPECT_EQ(read_file(f.project), "before the turn");
}

TEST(CheckpointRevert, RefusalsAndFailures) {
    RevertFixture f;
    const fs::path folder = f.checkpoint.parent_path();
    // Together these set up one obstacle per case: a real file in the right folder with the wrong
    // extension, a folder with the right extension, and ".flp" files whose parent is not a
    // checkpoint folder.
    write_file(folder / "notes.txt", "x");
    fs::create_directories(folder / "dir.flp");
    const fs::path stray = f.dir.path() / "stray.flp";
    write_file(stray, "valid but outside");
    fs::create_directories(f.dir.path() / "backups");
    write_file(f.dir.path() / "backups" / "b.flp", "x");
    write_file(f.dir.path() / "file.txt", "a file, not a folder");
    struct Case {
        fs::path checkpoint;
        std::optional<fs::path> target;
        std::string error;
    };
    // A folder in place of a checkpoint gives the same message as a missing file. In the last case
    // the checkpoint is good and the target is at fault: its parent "file.txt" is a regular file,
    // so creating the folder fails with ENOTDIR, number 20.
    const std::vector<Case> cases = {
        {folder / "missing.flp", std::nullopt,
         "Checkpoint file does not exist: " + (folder / "missing.flp").string()},
        {folder / "dir.flp", std::nullopt,
         "Checkpoint file does not exist: " + (folder / "dir.flp").string()},
        {folder / "notes.txt", std::nullopt, "Checkpoint file must be a .flp project backup"},
        {stray, std::nullopt, "Checkpoint file must reside inside a .tavlo-checkpoints directory"},
        {f.dir.path() / "backups" / "b.flp", std::nullopt,
         "Checkpoint file must reside inside a .tavlo-checkpoints directory"},
        {f.checkpoint, f.dir.path() / "file.txt" / "p.flp",
         "Failed creating project folder " + (f.dir.path() / "file.txt").string() +
             ": Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Collaborators collab;
        auto out = revert_project_checkpoint_at(c.checkpoint, c.target, true, collab.resolver(),
                                                collab.opener());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
        // Holds for each refusal even though reopening was requested: no opener call and no change
        // to the project.
        EXPECT_TRUE(collab.opened.empty());
        EXPECT_EQ(read_file(f.project), "after the turn");
    }
}

// Writes beyond `bytes` fail with EFBIG while this lives: a disk that fills up mid-copy.
class FileSizeLimit {
  public:
    // The limit applies to the whole process, other threads included, so an object of this class
    // should live only around the call under test.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process when a write starts at the limit. With the signal
        // ignored, the write returns EFBIG to the caller instead.
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered. A process without privileges may raise it again up to
        // the hard limit, which the destructor relies on.
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // Undoes the steps in reverse: the limit is lifted first, so that no write can meet it once
    // the signal has its earlier handling back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

  private:
    // Limits as they were before construction; the hard limit in it is reused unchanged for the
    // lowered setting.
    rlimit saved_{};
    sighandler_t previous_{};
};

TEST(CheckpointRevert, FailedStagingCopyLeavesTheProjectUntouched) {
    RevertFixture f;
    // 64 KiB against a limit of 1024 bytes: the copy starts and then breaks off partway, rather
    // than failing on open.
    write_file(f.checkpoint, std::string(64 * 1024, 'c'));
    Collaborators c;
    std::expected<RevertResult, std::string> out;
    {
        // The inner scope lifts the limit before the checks run, so test output written to a file
        // is not held to it.
        FileSizeLimit limit(1024);
        out = revert_project_checkpoint_at(f.checkpoint, std::nullopt, true, c.resolver(),
                                           c.opener());
    }
    ASSERT_FALSE(out);
    // The random or changing part after "reverting-" is not compared. That the error names this
    // path shows the copy was going to a staging file and not to the project.
    EXPECT_THAT(out.error(), StartsWith("Failed staging checkpoint " + f.checkpoint.string() +
                                        " -> " + f.project.string() + ".reverting-"));
    EXPECT_THAT(out.error(), EndsWith(": File too large (os error 27)"));
    EXPECT_EQ(read_file(f.project), "after the turn");
    // The partial staging copy must be removed on failure too.
    EXPECT_EQ(names_starting(f.dir.path(), "Song.flp."), std::vector<std::string>{});
    EXPECT_TRUE(c.opened.empty());
}

// A copy cut short leaves no file under a checkpoint's name and no record, so it can never be
// taken for the newest checkpoint.
TEST(CheckpointCreate, FailedCopyLeavesNoCheckpointBehind) {
    TempDir dir;
    const fs::path project = dir.path() / "Song.flp";
    write_file(project, std::string(64 * 1024, 'p'));
    std::expected<CheckpointInfo, std::string> out;
    {
        FileSizeLimit limit(1024);
        out = create_project_checkpoint_for(project, "turn", kCheckpointKeep);
    }
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error(), StartsWith("Failed copying checkpoint " + project.string()));
    EXPECT_THAT(out.error(), EndsWith("-turn.flp: File too large (os error 27)"));
    // An empty folder means no partial copy and no temporary file, and also that neither record is
    // written for a copy that failed.
    EXPECT_EQ(names_in(dir.path() / ".tavlo-checkpoints"), std::set<std::string>{});
}

// Links planted where checkpoint handling reads or writes are refused or replaced, never
// followed: the file they point at keeps its bytes.
TEST(CheckpointLinks, ALinkedCheckpointFolderIsRefusedAndNothingIsTouched) {
    TempDir dir;
    const fs::path songs = dir.path() / "Songs";
    std::map<std::string, std::string> before;
    // Thirty names of each kind exceed the keep count of 25, so a creation that followed the link
    // would have something to rotate away.
    for (int i = 0; i < 30; ++i) {
        const std::string name = fmt::format("song {:02}.flp", i);
        before[name] = "song " + std::to_string(i);
        // Named as checkpoints too, so that nothing but the link refusal keeps them.
        const std::string formed = checkpoint_file_name(1000 + i, 0, "song");
        before[formed] = "formed " + std::to_string(i);
    }
    for (const auto& [name, content] : before) write_file(songs / name, content);
    const fs::path project = dir.path() / "Beat.flp";
    write_file(project, "beat");
    const fs::path folder = dir.path() / ".tavlo-checkpoints";
    fs::create_directory_symlink(songs, folder);
    const std::string refusal =
        "Refusing checkpoint folder " + folder.string() + ": it is a symbolic link";

    auto created = create_project_checkpoint_for(project, "turn", kCheckpointKeep);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), refusal);
    // With a keep count of 1, rotation through the link would delete 29 of the 30 files named as
    // checkpoints.
    auto rotated = rotate_checkpoints(folder, 1);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error(), refusal);

    Collaborators c{.active_project = project};
    // This file does exist when reached through the link, so the refusal cannot be mistaken for a
    // missing checkpoint.
    auto reverted = revert_project_checkpoint_at(folder / checkpoint_file_name(1000, 0, "song"),
                                                 std::nullopt, true, c.resolver(), c.opener());
    ASSERT_FALSE(reverted);
    EXPECT_EQ(reverted.error(), refusal);

    // Comparing whole maps of name to content catches added, deleted and altered files in one
    // check.
    std::map<std::string, std::string> after;
    for (const auto& name : names_in(songs)) after[name] = read_file(songs / name);
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(project), "beat");
    EXPECT_TRUE(c.opened.empty());
}

TEST(CheckpointLinks, PlantedLinksAreNeverFollowed) {
    RevertFixture f;
    const fs::path folder = f.checkpoint.parent_path();
    const fs::path victim = f.dir.path() / "victim.txt";
    // Gives the victim its content back before placing the link, so each step starts from the same
    // state. Removing a path that does not exist is no error for fs::remove, so this works whether
    // or not something is there.
    auto planted = [&](const fs::path& at) {
        write_file(victim, "precious");
        fs::remove(at);
        fs::create_symlink(victim, at);
    };

    // The old staging name: the copy no longer goes there, and the project stays a file.
    planted(f.dir.path() / "Song.flp.reverting");
    Collaborators c;
    auto out =
        revert_project_checkpoint_at(f.checkpoint, std::nullopt, false, c.resolver(), c.opener());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(f.project));
    EXPECT_EQ(read_file(f.project), "before the turn");
    // The link is neither followed nor cleaned away, as a revert handles only staging files it
    // made itself.
    EXPECT_TRUE(fs::is_symlink(f.dir.path() / "Song.flp.reverting"));

    // The folder's record as a link: rewritten as a file of its own.
    planted(folder / ".target_project");
    // Writing in place would go through the link into the victim. Putting a new file in the link's
    // position replaces the link and leaves its target alone.
    ASSERT_TRUE(create_project_checkpoint_for(f.project, "again", kCheckpointKeep));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(folder / ".target_project"));
    EXPECT_EQ(read_file(folder / ".target_project"), f.project.string());

    // ... and not read through when a checkpoint has no record of its own.
    write_file(victim, (f.dir.path() / "Elsewhere.flp").string());
    fs::remove(folder / ".target_project");
    fs::create_symlink(victim, folder / ".target_project");
    // Without its own record the checkpoint depends on the folder's record, and as that is a link,
    // the choice falls to the active project with one resolver call.
    fs::remove(f.checkpoint.string() + ".project");
    Collaborators fallback{.active_project = f.project};
    out = revert_project_checkpoint_at(f.checkpoint, std::nullopt, false, fallback.resolver(),
                                       fallback.opener());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->project_path, f.project.string());
    EXPECT_EQ(fallback.resolver_calls, 1);
    EXPECT_FALSE(fs::exists(f.dir.path() / "Elsewhere.flp"));

    // A checkpoint file that is a link.
    const fs::path linked_checkpoint = folder / checkpoint_file_name(5, 0, "linked");
    planted(linked_checkpoint);
    out =
        revert_project_checkpoint_at(linked_checkpoint, f.project, false, c.resolver(), c.opener());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "Refusing checkpoint file " + linked_checkpoint.string() + ": it is a symbolic link");
    EXPECT_EQ(read_file(f.project), "before the turn");
}

// A project that is itself a link is refused at both ends: a revert must neither write through
// the producer's link nor replace it with a file.
TEST(CheckpointLinks, ALinkedProjectIsRefused) {
    RevertFixture f;
    const fs::path real = f.dir.path() / "Real.flp";
    write_file(real, "real bytes");
    const fs::path linked = f.dir.path() / "Linked.flp";
    fs::create_symlink(real, linked);
    const std::string refusal =
        "Refusing project file " + linked.string() + ": it is a symbolic link";

    // The link leads to a readable regular file, so a check that followed links would accept it.
    auto created = create_project_checkpoint_for(linked, "x", kCheckpointKeep);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), refusal);

    Collaborators c;
    auto out = revert_project_checkpoint_at(f.checkpoint, linked, true, c.resolver(), c.opener());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), refusal);
    // A rename onto the path would have turned the link into a plain file, and a copy would have
    // changed Real.flp, so both are checked.
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(read_file(real), "real bytes");
    EXPECT_TRUE(c.opened.empty());
    EXPECT_EQ(names_starting(f.dir.path(), "Linked.flp."), std::vector<std::string>{});
}

TEST(CheckpointRevert, APathWithNulIsNoCheckpoint) {
    RevertFixture f;
    // As text, this path has a ".flp" name inside a checkpoint folder. A system call stops at the
    // NUL and would see only the project's path, which exists, so the revert has to turn the path
    // down before handing it on.
    const fs::path cut = f.project.string() + std::string(1, '\0') + "/.tavlo-checkpoints/x.flp";
    Collaborators c;
    auto out = revert_project_checkpoint_at(cut, std::nullopt, true, c.resolver(), c.opener());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Checkpoint file does not exist: " + path_text(cut));
    EXPECT_EQ(read_file(f.project), "after the turn");
}

TEST(CheckpointRevert, RenameAndFallbackCopyBothFailing) {
    RevertFixture f;
    // A non-empty folder in place of the project: neither a rename nor a copy can replace it.
    const fs::path target = f.dir.path() / "Taken.flp";
    fs::create_directories(target / "inside");
    Collaborators c;
    auto out = revert_project_checkpoint_at(f.checkpoint, target, true, c.resolver(), c.opener());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Failed restoring project file " + target.string() +
                               ": Is a directory (os error 21)");
    EXPECT_EQ(names_starting(f.dir.path(), "Taken.flp."), std::vector<std::string>{});
    // The contents of the folder survive, so the failed restore did not clear the target to make
    // room.
    EXPECT_TRUE(fs::exists(target / "inside"));
    EXPECT_TRUE(c.opened.empty());
}

// Reverts of one project at once: each must still land whole.
TEST(CheckpointRevert, ConcurrentRevertsNeverLeaveAPartialProject) {
    TempDir dir;
    const fs::path project = dir.path() / "Song.flp";
    std::vector<fs::path> checkpoints;
    std::set<std::string> contents;
    for (char c : {'a', 'b', 'c', 'd'}) {
        // The contents differ in letter and in length: 524288 + 97 bytes for 'a', one more for
        // each following letter. Two copies mixed together, or a short one written over a longer
        // one, match none of the four.
        const std::string content(512 * 1024 + static_cast<size_t>(c), c);
        write_file(project, content);
        auto info = create_project_checkpoint_for(project, std::string(1, c), kCheckpointKeep);
        ASSERT_TRUE(info) << info.error();
        checkpoints.emplace_back(info->path);
        contents.insert(content);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const auto& checkpoint : checkpoints) {
        // The path is captured by value so each thread owns its copy; the failure counter is
        // shared and therefore atomic.
        threads.emplace_back([&, checkpoint] {
            // One per thread, because its call counter and its list of opened paths are not
            // synchronized.
            Collaborators c;
            for (int i = 0; i < 10; ++i) {
                auto out = revert_project_checkpoint_at(checkpoint, std::nullopt, false,
                                                        c.resolver(), c.opener());
                if (!out) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Which revert finishes last is not determined, so any one of the four contents is accepted as
    // long as it is whole.
    EXPECT_TRUE(contents.contains(read_file(project)));
    // No leftovers after 40 reverts; with a shared staging name the threads would write into or
    // rename away each other's copies.
    EXPECT_EQ(names_starting(dir.path(), "Song.flp."), std::vector<std::string>{});
}

// A revert that falls back on the folder's record while checkpoints rewrite it always reads a
// whole record, never an empty one that would send it to the agent project.
TEST(CheckpointRevert, TheFolderRecordIsNeverSeenHalfWritten) {
    TempDir dir;
    const fs::path project = dir.path() / "Song.flp";
    write_file(project, "song");
    auto info = create_project_checkpoint_for(project, "turn", kCheckpointKeep);
    ASSERT_TRUE(info) << info.error();
    fs::remove(info->path + ".project");  // a checkpoint written before records of its own
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 300 && failures == 0; ++i) {
            // The keep count of 1000 is well above the 301 checkpoints made here, so the one being
            // reverted to is not rotated away during the run. Each creation rewrites the folder's
            // record, which is what the reverts race against.
            if (!create_project_checkpoint_for(project, "w", 1000)) ++failures;
        }
        // Set after the loop however it ends, so the main thread also stops when the writer gives
        // up early.
        done = true;
    });
    // Names a different file than the project, so a fallback to the active project shows in the
    // path check and in the call count.
    Collaborators c{.active_project = dir.path() / "Active.flp"};
    int reverts = 0;
    while (!done && failures == 0) {
        auto out =
            revert_project_checkpoint_at(info->path, std::nullopt, false, c.resolver(), c.opener());
        // An empty record would not fail the revert but send it to the agent project, so the
        // returned path has to be checked along with success.
        if (!out || out->project_path != project.string()) ++failures;
        ++reverts;
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    // Without at least one revert during the writes the test would pass without having checked
    // anything.
    EXPECT_GT(reverts, 0);
    EXPECT_EQ(c.resolver_calls, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "Ravik Agent.flp"));
    EXPECT_EQ(read_file(project), "song");
}

// The process killed at many moments while it checkpoints and reverts: the project always holds
// one version whole, every file named as a checkpoint is a whole copy with its record, so a short
// copy is never the newest checkpoint.
TEST(CheckpointCrash, AKillAtAnyMomentLeavesWholeFiles) {
    TempDir dir;
    const fs::path project = dir.path() / "Song.flp";
    const fs::path folder = dir.path() / ".tavlo-checkpoints";
    // The two versions differ in letter, length and closing words, so a cut or mixed file equals
    // neither.
    const std::string a = std::string(512 * 1024, 'a') + "end of a";
    const std::string b = std::string(640 * 1024, 'b') + "end of b";
    // The versions to revert to live in a folder of their own, out of rotation's reach.
    const fs::path source = dir.path() / "versions" / "Song.flp";
    // The same path is checkpointed twice with different content; each copy keeps the bytes of its
    // moment.
    write_file(source, a);
    auto ca = create_project_checkpoint_for(source, "a", kCheckpointKeep);
    write_file(source, b);
    auto cb = create_project_checkpoint_for(source, "b", kCheckpointKeep);
    ASSERT_TRUE(ca && cb);
    write_file(project, a);
    // Puts one whole checkpoint in the folder before the first kill, so the folder can be expected
    // to hold one even if a child dies before finishing its own.
    ASSERT_TRUE(create_project_checkpoint_for(project, "start", kCheckpointKeep));
    // Not needed by the reverts below, as they pass an explicit target; a path that does not exist
    // would make an unexpected use fail.
    const auto no_project = [] { return fs::path("/nonexistent/Agent.flp"); };
    const auto no_open = [](const fs::path&) -> std::expected<void, std::string> { return {}; };

    std::mt19937 random(20261216);  // fixed: a failure can be replayed
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Gives 200 to 15199 microseconds, so the kills spread over different steps of the
        // copying, renaming and rotating.
        const auto delay = std::chrono::microseconds(200 + random() % 15000);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child loops until it is killed and so cannot reach the parent's checks below.
        // Reverts and checkpoints of both versions alternate, so the project changes constantly.
        if (child == 0) {
            // Only this thread lives in the child: no test macros, no return into the runner.
            for (;;) {
                (void)revert_project_checkpoint_at(ca->path, project, false, no_project, no_open);
                (void)create_project_checkpoint_for(project, "a", kCheckpointKeep);
                (void)revert_project_checkpoint_at(cb->path, project, false, no_project, no_open);
                (void)create_project_checkpoint_for(project, "b", kCheckpointKeep);
            }
        }
        std::this_thread::sleep_for(delay);  // the moment of the crash, not a wait for a state
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting also makes sure the child is gone before the files are inspected; otherwise it
        // could still be changing them.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        // symlink_status does not follow links, so this demands a regular file at the project's
        // own path.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(project)));
        const std::string now = read_file(project);
        ASSERT_TRUE(now == a || now == b) << "project torn at " << now.size() << " bytes";
        std::vector<std::string> checkpoints;
        for (const auto& name : names_in(folder)) {
            // Only finished names are examined. Records are left out here, and so is anything an
            // interrupted step left under another ending.
            if (name.ends_with(".flp")) checkpoints.push_back(name);
        }
        ASSERT_FALSE(checkpoints.empty());
        for (const auto& name : checkpoints) {
            const std::string copy = read_file(folder / name);
            ASSERT_TRUE(copy == a || copy == b) << name << " is " << copy.size() << " bytes";
            // This holds after a kill at any point only if the record is in place before the copy
            // gets its final name; in the other order, a kill between the two would leave a
            // checkpoint without a record.
            ASSERT_EQ(read_file(folder / (name + ".project")), project.string()) << name;
        }
    }
    // A kill between a checkpoint's rename and its rotation leaves one more than the keep
    // count; the next checkpoint that completes rotates the folder back down.
    ASSERT_TRUE(create_project_checkpoint_for(project, "end", kCheckpointKeep));
    size_t kept = 0;
    for (const auto& name : names_in(folder)) kept += name.ends_with(".flp") ? 1 : 0;
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, kCheckpointKeep);
}

}  // namespace
}  // namespace tavlo
