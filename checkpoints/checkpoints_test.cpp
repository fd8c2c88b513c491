#include "checkpoints/checkpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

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

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

CheckpointClock fixed_clock(int64_t millis) {
    return [millis] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    };
}

TEST(CheckpointSlug, LabelsBecomeFileNameSafe) {
    const std::string sixty(60, 'q');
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
    EXPECT_EQ(checkpoint_file_name(5, 1234567, "x"), "0000000000005-1234567-x.flp");
    EXPECT_LT(checkpoint_file_name(999, 999999, "z"), checkpoint_file_name(1000, 0, "a"));
}

TEST(CheckpointCreate, CopiesTheProjectAndRecordsIt) {
    TempDir dir;
    const fs::path project = dir.path() / "Beat.flp";
    write_file(project, "project bytes\n\x01\x02");
    auto info = create_project_checkpoint_for(project, "Add 808s", kCheckpointKeep,
                                              fixed_clock(1700000000123));
    ASSERT_TRUE(info) << info.error();
    const fs::path folder = dir.path() / ".tavlo-checkpoints";
    EXPECT_THAT(info->checkpoint_id, StartsWith("1700000000123-"));
    EXPECT_THAT(info->checkpoint_id, EndsWith("-add-808s"));
    EXPECT_EQ(info->path, (folder / (info->checkpoint_id + ".flp")).string());
    EXPECT_EQ(info->project_path, project.string());
    EXPECT_EQ(info->created_at, "1700000000123");
    EXPECT_EQ(read_file(info->path), read_file(project));
    EXPECT_EQ(read_file(folder / ".target_project"), project.string());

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
    fs::create_directories(folder / "0000000000000-000000-a-folder.flp");
    write_file(folder / "notes.txt", "mine");
    write_file(folder / "0000000000000-000000-old.flp.bak", "mine");
    write_file(folder / ".flp", "no extension");
    std::vector<std::string> created;
    for (int i = 0; i < 26; ++i) {
        auto info =
            create_project_checkpoint_for(project, "turn", kCheckpointKeep, fixed_clock(1000 + i));
        ASSERT_TRUE(info) << info.error();
        created.push_back(fs::path(info->path).filename().string());
    }
    std::set<std::string> expected(created.begin() + 1, created.end());
    for (const char* other : {"0000000000000-000000-a-folder.flp", "notes.txt",
                              "0000000000000-000000-old.flp.bak", ".flp", ".target_project"}) {
        expected.insert(other);
    }
    EXPECT_EQ(names_in(folder), expected);
}

TEST(CheckpointRotate, CountsUpperCaseExtensionsAndSortsByName) {
    TempDir dir;
    for (const char* name : {"3.flp", "1.FLP", "2.Flp", "0.flpx", "x.fl"})
        write_file(dir.path() / name, "");
    fs::create_symlink(dir.path() / "3.flp", dir.path() / "4.flp");
    ASSERT_TRUE(rotate_checkpoints(dir.path(), 2));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"3.flp", "4.flp", "0.flpx", "x.fl"}));
}

TEST(CheckpointErrors, CreationFailuresAreNamed) {
    TempDir dir;
    const fs::path missing = dir.path() / "gone" / "song.flp";
    auto out = create_project_checkpoint_for(missing, "x", kCheckpointKeep);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Active FL Studio project does not exist at " + missing.string());
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));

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
    fs::create_directories(folder_project);
    out = create_project_checkpoint_for(folder_project, "x", kCheckpointKeep);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error(),
                StartsWith("Failed copying checkpoint " + folder_project.string() + " -> " +
                           (dir.path() / "odd" / ".tavlo-checkpoints").string() + "/"));
    EXPECT_THAT(out.error(), EndsWith("-x.flp: Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "odd" / ".tavlo-checkpoints"));

    auto rotated = rotate_checkpoints(dir.path() / "nowhere", 25);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error(), "Failed reading " + (dir.path() / "nowhere").string() +
                                   ": No such file or directory (os error 2)");
}

TEST(CheckpointCreate, SyncCheckpointsTheActiveProject) {
    TempDir dir;
    const fs::path project = dir.path() / "Active.flp";
    write_file(project, "live");
    auto info = create_checkpoint_sync("Live one", [&] { return project; });
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->project_path, project.string());
    EXPECT_EQ(fs::path(info->path).parent_path(), dir.path() / ".tavlo-checkpoints");
    EXPECT_EQ(read_file(info->path), "live");
}

// Records what the revert asked of its collaborators.
struct Collaborators {
    fs::path active_project;
    int resolver_calls = 0;
    std::vector<fs::path> opened;
    std::optional<std::string> open_error;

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
    TempDir dir;
    fs::path project = dir.path() / "Song.flp";
    fs::path checkpoint;
    RevertFixture() {
        write_file(project, "before the turn");
        auto info = create_project_checkpoint_for(project, "turn", kCheckpointKeep);
        EXPECT_TRUE(info) << info.error();
        checkpoint = info ? fs::path(info->path) : fs::path();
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
    EXPECT_FALSE(fs::exists(f.dir.path() / "Song.flp.reverting"));
    EXPECT_TRUE(fs::exists(f.checkpoint));  // a revert can be repeated
    EXPECT_EQ(c.opened, std::vector<fs::path>{f.project});
    EXPECT_EQ(c.resolver_calls, 0);
    const nlohmann::ordered_json j = *out;
    EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"ok", true},
                                                {"restored_from", f.checkpoint.string()},
                                                {"project_path", f.project.string()},
                                                {"reopened", true}})
                            .dump());

    auto quiet =
        revert_project_checkpoint_at(f.checkpoint, std::nullopt, false, c.resolver(), c.opener());
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(quiet->reopened);
    EXPECT_EQ(c.opened.size(), 1u);
}

TEST(CheckpointRevert, TargetChoices) {
    RevertFixture f;
    const fs::path record = f.checkpoint.parent_path() / ".target_project";
    struct Case {
        const char* name;
        std::optional<fs::path> explicit_target;
        std::optional<std::string> record;  // nothing: no record file
        fs::path expected;
        int resolver_calls;
    };
    const fs::path active = f.dir.path() / "active" / "Open.flp";
    const fs::path elsewhere = f.dir.path() / "elsewhere" / "deep" / "Copy.flp";
    const std::vector<Case> cases = {
        {"explicit target wins", elsewhere, f.project.string(), elsewhere, 0},
        {"recorded project, white space trimmed", std::nullopt,
         " \t" + elsewhere.string() + "\n\u3000", elsewhere, 0},
        {"no record: the active project", std::nullopt, std::nullopt, active, 1},
        {"unreadable record: the active project", std::nullopt, std::string("\xFF\xFE"), active, 1},
        {"empty record: the agent project beside the folder", std::nullopt, std::string(" \n"),
         f.dir.path() / "Ravik Agent.flp", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        if (c.record) write_file(record, *c.record);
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
    }
}

TEST(CheckpointRevert, OpenerFailureComesAfterTheFileWasRestored) {
    RevertFixture f;
    Collaborators c{.open_error = "macOS open exited with status exit status: 1"};
    auto out =
        revert_project_checkpoint_at(f.checkpoint, std::nullopt, true, c.resolver(), c.opener());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "macOS open exited with status exit status: 1");
    EXPECT_EQ(read_file(f.project), "before the turn");
}

TEST(CheckpointRevert, RefusalsAndFailures) {
    RevertFixture f;
    const fs::path folder = f.checkpoint.parent_path();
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
        EXPECT_TRUE(collab.opened.empty());
        EXPECT_EQ(read_file(f.project), "after the turn");
    }
}

TEST(CheckpointRevert, FailedStagingCopyLeavesTheProjectUntouched) {
    RevertFixture f;
    const fs::path staging = f.dir.path() / "Song.flp.reverting";
    fs::create_directories(staging);  // the staging copy cannot be written
    Collaborators c;
    auto out =
        revert_project_checkpoint_at(f.checkpoint, std::nullopt, true, c.resolver(), c.opener());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Failed staging checkpoint " + f.checkpoint.string() + " -> " +
                               staging.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(f.project), "after the turn");
    EXPECT_TRUE(c.opened.empty());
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
    EXPECT_FALSE(fs::exists(f.dir.path() / "Taken.flp.reverting"));
    EXPECT_TRUE(fs::exists(target / "inside"));
    EXPECT_TRUE(c.opened.empty());
}

// Reverts of one project at once share the staging path; each must still land whole.
TEST(CheckpointRevert, ConcurrentRevertsNeverLeaveAPartialProject) {
    TempDir dir;
    const fs::path project = dir.path() / "Song.flp";
    std::vector<fs::path> checkpoints;
    std::set<std::string> contents;
    for (char c : {'a', 'b', 'c', 'd'}) {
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
        threads.emplace_back([&, checkpoint] {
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
    EXPECT_TRUE(contents.contains(read_file(project)));
    EXPECT_FALSE(fs::exists(dir.path() / "Song.flp.reverting"));
}

}  // namespace
}  // namespace tavlo
