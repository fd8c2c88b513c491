/*
 * Tests the revert command end to end, from the dispatcher down to a fake system opener, and the
 * refusal to register without a resolver. The fake is a shell script found through PATH, which the
 * test steers and inspects through files beside it.
 */
#include "shell/commands/checkpoint_commands.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/scoped_env.h"
#include "base/test_support.h"
#include "shell/shell_test_support.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

CommandResult revert(Dispatcher& dispatcher, const json& args) {
    return testing::dispatch_and_wait(dispatcher, "mcp_revert_checkpoint", args);
}

// The command with the real opener: a fake system opener on PATH records what it was given.
TEST(CheckpointCommand, RevertsAndReopensThroughTheSystemOpener) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    // The script appends its first argument to opened.log in its own folder and exits with the
    // number held in status, so rewriting that file changes the next outcome.
    write_script(bin / "xdg-open",
                 "printf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.log\"\n"
                 "exit \"$(cat \"$(dirname \"$0\")/status\")\"\n");
    write_file(bin / "status", "0");
    ScopedEnv env;
    // The fake's folder goes first so that it wins over an installed opener. The old PATH stays
    // behind it because the script itself needs dirname and cat.
    env.set("PATH", bin.string() + ":" + env_var("PATH").value_or("/usr/bin:/bin"));

    const fs::path project = dir.path() / "Track.flp";
    write_file(project, "checkpointed");
    auto info = create_project_checkpoint_for(project, "turn", kCheckpointKeep);
    ASSERT_TRUE(info) << info.error();
    write_file(project, "edited");

    auto registry = std::make_shared<CommandRegistry>();
    register_checkpoint_commands(*registry, {.resolve_active_project = [&] { return project; }});
    Dispatcher dispatcher(registry);

    auto reverted = revert(dispatcher, {{"checkpointPath", info->path}});
    ASSERT_TRUE(reverted) << reverted.error();
    EXPECT_EQ(reverted->dump(), json({{"ok", true},
                                      {"restored_from", info->path},
                                      {"project_path", project.string()},
                                      {"reopened", true}})
                                    .dump());
    EXPECT_EQ(read_file(project), "checkpointed");
    EXPECT_EQ(read_file(bin / "opened.log"), project.string() + "\n");

    // The file is changed again so that reading "checkpointed" below proves the second revert
    // restored it, even though the opener then failed with status 4 and the command returned an
    // error.
    write_file(project, "edited again");
    write_file(bin / "status", "4");
    auto failed = revert(dispatcher, {{"checkpointPath", info->path}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "macOS open exited with status exit status: 4");
    EXPECT_EQ(read_file(project), "checkpointed");

    // A call without arguments must fail with a message that names the missing one.
    auto rejected = revert(dispatcher, json::object());
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().find("`checkpointPath`"), std::string::npos) << rejected.error();
    dispatcher.wait_idle();
}

TEST(CheckpointCommand, NeedsTheActiveProjectResolver) {
    CommandRegistry registry;
    EXPECT_THROW(register_checkpoint_commands(registry, {}), std::invalid_argument);
}

}  // namespace
}  // namespace tavlo
