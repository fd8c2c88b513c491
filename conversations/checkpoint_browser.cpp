/*
 * Lists the checkpoints kept beside a project and puts a chosen one back. A listing opens the
 * checkpoint folder once and reads both the names and the project records through that descriptor,
 * so the two concern the same folder. A restore has a fixed order: check the chosen file, find its
 * project, flush the live save, take an undo checkpoint, then revert. Errors come back as text,
 * and a failed undo checkpoint ends the restore before the revert.
 */
#include "conversations/checkpoint_browser.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/path_text.h"
#include "base/system_error.h"
#include "base/text.h"
#include "base/whole_file.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRecordMaxBytes = 64 * 1024;

}  // namespace

void to_json(nlohmann::ordered_json& out, const CheckpointEntry& entry) {
    out = nlohmann::ordered_json::object();
    out["checkpoint_id"] = entry.checkpoint_id;
    out["path"] = entry.path;
    out["created_at"] = entry.created_at;
    out["label"] = entry.label;
    out["size"] = entry.size;
}

void to_json(nlohmann::ordered_json& out, const RestoreResult& result) {
    out = nlohmann::ordered_json::object();
    out["restored"] = result.restored;
    out["undo"] = result.undo;
}

std::expected<std::vector<CheckpointEntry>, std::string> list_project_checkpoints(
    const fs::path& project) {
    const auto checkpoint_folder = checkpoint_folder_of(project);
    if (!checkpoint_folder) {
        return std::unexpected(fmt::format("Invalid project directory for {}", path_text(project)));
    }
    const fs::path& folder = *checkpoint_folder;
    // O_NOFOLLOW refuses a link only as the last part of the path; links in the folders above it
    // are followed.
    const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return std::vector<CheckpointEntry>{};
        // Saved first because lstat below may overwrite errno, and the general message needs the
        // reason the open failed.
        const int err = errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(fmt::format(
                "Refusing checkpoint folder {}: it is a symbolic link", path_text(folder)));
        }
        return std::unexpected(
            fmt::format("Failed reading {}: {}", path_text(folder), system_error_text(err)));
    }
    // Closes the descriptor on each return below, the failed listing included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } dir{raw};
    auto files = list_checkpoint_files(dir.fd);
    if (!files) {
        return std::unexpected(fmt::format("Failed reading {}: {}", path_text(folder),
                                           system_error_text(files.error())));
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(project, ec);
    // The comparison is on text: /home/./a and /home/b/../a both become /home/a, but links are not
    // resolved. If no absolute path can be had, the path is normalized as given.
    const std::string wanted = (ec ? project : absolute).lexically_normal().native();
    std::vector<CheckpointEntry> entries;
    // Newest first.
    for (auto file = files->rbegin(); file != files->rend(); ++file) {
        // A folder beside several projects holds the checkpoints of each.
        auto record = read_whole_file_at(dir.fd, file->name + ".project", kRecordMaxBytes);
        // Only a readable record that names another path hides a checkpoint. One whose record is
        // missing or unreadable stays listed.
        if (record && *record && fs::path(**record).lexically_normal().native() != wanted) {
            continue;
        }
        std::string label = file->parts.slug;
        std::replace(label.begin(), label.end(), '-', ' ');
        entries.push_back({
            .checkpoint_id = file->name.substr(0, file->name.size() - 4),
            .path = path_text(folder / file->name),
            .created_at = std::to_string(file->parts.millis),
            .label = std::move(label),
            .size = file->size,
        });
    }
    return entries;
}

std::expected<RestoreResult, std::string> restore_project_checkpoint(
    const fs::path& checkpoint, const std::function<void()>& flush_live_save,
    const ActiveProjectResolver& resolve_active_project, const ProjectOpener& open_project) {
    const auto missing = [&] {
        return std::unexpected(
            fmt::format("Checkpoint file does not exist: {}", path_text(checkpoint)));
    };
    // The name is checked before the disk is touched, and a wrong form gets the same answer as an
    // absent file.
    if (!parse_checkpoint_name(checkpoint.filename().native())) return missing();
    const fs::path folder = checkpoint.parent_path();
    if (folder.filename().native() != kCheckpointFolderName) {
        return std::unexpected("Checkpoint file must reside inside a .tavlo-checkpoints directory");
    }
    struct stat st {};
    // lstat describes the link itself; stat would describe its target, and the link test below
    // could not succeed.
    if (::lstat(checkpoint.c_str(), &st) != 0) return missing();
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(fmt::format("Refusing checkpoint file {}: it is a symbolic link",
                                           path_text(checkpoint)));
    }
    if (!S_ISREG(st.st_mode)) return missing();

    // The project it restores, read once so that the undo checkpoint and the restore agree.
    std::optional<fs::path> project;
    {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return missing();
        auto record =
            read_whole_file_at(dir, checkpoint.filename().native() + ".project", kRecordMaxBytes);
        ::close(dir);
        // A NUL would cut the path short in system calls, so such a record counts as none, as does
        // an empty or unreadable one.
        if (record && *record && !(*record)->empty() &&
            (*record)->find('\0') == std::string::npos) {
            project = fs::path(**record);
        }
    }
    if (!project) project = resolve_active_project();

    // Must come before the undo checkpoint, so that the undo copy includes what the flush writes.
    // An empty function is skipped.
    if (flush_live_save) flush_live_save();
    // No rotation now: it could delete the very checkpoint being restored. The next turn's
    // checkpoint brings the folder back to its kept count.
    auto undo = create_project_checkpoint_for(*project, kBeforeRestoreLabel,
                                              std::numeric_limits<size_t>::max());
    // Stops here so that the project is not overwritten without a way back.
    if (!undo) return std::unexpected(undo.error());
    auto restored = revert_project_checkpoint_at(checkpoint, *project, true, resolve_active_project,
                                                 open_project);
    if (!restored) return std::unexpected(restored.error());
    return RestoreResult{std::move(*restored), std::move(*undo)};
}

}  // namespace tavlo
