/*
 * Drives the revert command by name through a real registry and dispatcher, on files in a
 * temporary folder, with a shell script standing in for the system opener. The main test takes a
 * checkpoint directly, edits the project, dispatches the revert, then compares the reply, the
 * project's bytes and the script's log. The script reads its exit status from a file beside it, so
 * a later step can make the opener fail without replacing it. PATH is changed for the whole
 * process while the guard lives.
 */
#include "checkpoints/checkpoint_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "base/child_process.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tavlo-revert-cmd-XXXXXX").string();
        // mkdtemp fills in the six X characters in place, so it needs a writable string, not a
        // constant.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are out before the
    // opener script or the command reads them. An existing file is truncated, which is how a test
    // edits its project.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts a folder in front of PATH for the life of the guard.
class PathPrefix {
  public:
    // With PATH unset, the fallback keeps the script's own cat and dirname findable behind the new
    // folder.
    explicit PathPrefix(const fs::path& folder) : old_(env_var("PATH")) {
        ::setenv("PATH", (folder.string() + ":" + old_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~PathPrefix() {
        if (old_) {
            ::setenv("PATH", old_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

  private:
    std::optional<std::string> old_;
};

CommandResult dispatch(Dispatcher& dispatcher, const json& args) {
    // Shared with the callback, so an answer arriving after the timeout still finds a live
    // promise.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto result = promise->get_future();
    dispatcher.dispatch("mcp_revert_checkpoint", args,
                        [promise](CommandResult r) { promise->set_value(std::move(r)); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return std::unexpected(std::string("no answer within 30 s"));
    }
    return result.get();
}

// The command with the real opener: a fake system opener on PATH records what it was given.
TEST(CheckpointCommand, RevertsAndReopensThroughTheSystemOpener) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    write_file(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.log\"\n"
               "exit \"$(cat \"$(dirname \"$0\")/status\")\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    write_file(bin / "status", "0");
    PathPrefix path_prefix(bin);

    const fs::path project = dir.path() / "Track.flp";
    write_file(project, "checkpointed");
    auto info = create_project_checkpoint_for(project, "turn", kCheckpointKeep);
    ASSERT_TRUE(info) << info.error();
    write_file(project, "edited");

    auto registry = std::make_shared<CommandRegistry>();
    // The resolver is needed to register at all, though this checkpoint's own record already names
    // the project. No opener is given, so the default one runs and finds the script on PATH.
    register_checkpoint_commands(*registry, {.resolve_active_project = [&] { return project; }});
    Dispatcher dispatcher(registry);

    auto reverted = dispatch(dispatcher, {{"checkpointPath", info->path}});
    ASSERT_TRUE(reverted) << reverted.error();
    EXPECT_EQ(reverted->dump(), json({{"ok", true},
                                      {"restored_from", info->path},
                                      {"project_path", project.string()},
                                      {"reopened", true}})
                                    .dump());
    EXPECT_EQ(read_file(project), "checkpointed");
    EXPECT_EQ(read_file(bin / "opened.log"), project.string() + "\n");

    write_file(project, "edited again");
    // The project is restored before the opener runs, so status 4 turns the answer into an error
    // while the file already holds the checkpointed bytes.
    write_file(bin / "status", "4");
    auto failed = dispatch(dispatcher, {{"checkpointPath", info->path}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "macOS open exited with status exit status: 4");
    EXPECT_EQ(read_file(project), "checkpointed");

    auto rejected = dispatch(dispatcher, json::object());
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
