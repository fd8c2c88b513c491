#include "checkpoints/checkpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/child_process.h"
#include "base/path_text.h"
#include "base/text.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSlugMaxBytes = 28;
constexpr std::string_view kTargetRecordName = ".target_project";
constexpr std::string_view kAgentProjectFileName = "Ravik Agent.flp";

// Process-wide, so that two checkpoints in one millisecond still get distinct names.
std::atomic<uint64_t> CHECKPOINT_SEQ{0};

// Reverts of one project share its staging path: one staging at a time, so that no rename
// can move a copy that another revert is still writing.
std::mutex staging_mutex;

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies `from` onto `to` (created or truncated) with the source's permission bits. With
// `durable`, the copy is on disk before this returns. The errno of the first failure.
std::expected<void, int> copy_file_bytes(const fs::path& from, const fs::path& to, bool durable) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.fd < 0) return std::unexpected(errno);
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        if (auto written =
                write_all(out.fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
            !written) {
            return std::unexpected(errno != 0 ? errno : EIO);
        }
    }
    // An existing target keeps its bits on O_TRUNC; the copy carries the source's.
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) return std::unexpected(errno);
    if (durable && ::fsync(out.fd) != 0) return std::unexpected(errno);
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

// Makes a rename inside `folder` durable. Best effort: the rename itself already happened.
void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// The text after the last dot of the file name, where a leading dot starts no extension.
std::optional<std::string_view> extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file_name.substr(dot + 1);
}

bool is_flp_name(std::string_view file_name) {
    const auto ext = extension_of(file_name);
    if (!ext || ext->size() != 3 || !is_valid_utf8(*ext)) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower((*ext)[0]) == 'f' && lower((*ext)[1]) == 'l' && lower((*ext)[2]) == 'p';
}

// The parent folder; nothing for a root or empty path. A bare file name has the empty parent,
// meaning the working directory.
std::optional<fs::path> parent_of(const fs::path& path) {
    fs::path p = path;
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (!p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

// The project path a checkpoint folder records, when the record can be read as text.
std::optional<std::string> read_target_record(const fs::path& folder) {
    std::ifstream in(folder / kTargetRecordName, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string content = text.str();
    if (!is_valid_utf8(content)) return std::nullopt;
    return content;
}

fs::path choose_revert_target(const fs::path& folder,
                              const std::optional<fs::path>& explicit_target,
                              const ActiveProjectResolver& resolve_active_project) {
    if (explicit_target) return *explicit_target;
    const auto record = read_target_record(folder);
    if (!record) return resolve_active_project();
    const std::string_view recorded = trim_unicode_white_space(*record);
    if (!recorded.empty()) return fs::path(std::string(recorded));
    return parent_of(folder).value_or(folder) / kAgentProjectFileName;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const CheckpointInfo& info) {
    out = nlohmann::ordered_json::object();
    out["checkpoint_id"] = info.checkpoint_id;
    out["path"] = info.path;
    out["project_path"] = info.project_path;
    out["created_at"] = info.created_at;
}

void to_json(nlohmann::ordered_json& out, const RevertResult& result) {
    out = nlohmann::ordered_json::object();
    out["ok"] = result.ok;
    out["restored_from"] = result.restored_from;
    out["project_path"] = result.project_path;
    out["reopened"] = result.reopened;
}

std::string checkpoint_slug(std::string_view turn_label) {
    std::string slug;
    bool previous_was_separator = false;
    // Bytewise: every byte of a multi-byte character is a separator, and a run of separators
    // collapses to one "-", so this equals walking characters.
    for (const char c : turn_label) {
        if (slug.size() >= kSlugMaxBytes) break;
        if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
            previous_was_separator = false;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
            previous_was_separator = false;
        } else {
            if (!slug.empty() && !previous_was_separator) slug += '-';
            previous_was_separator = true;
        }
    }
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "turn";
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

std::string checkpoint_file_name(uint64_t millis, uint64_t sequence, std::string_view slug) {
    return fmt::format("{:013}-{:06}-{}.flp", millis, sequence, slug);
}

std::expected<CheckpointInfo, std::string> create_project_checkpoint_for(
    const fs::path& project, std::string_view turn_label, size_t keep,
    const CheckpointClock& clock) {
    struct stat st {};
    if (::stat(project.c_str(), &st) != 0) {
        return std::unexpected(
            fmt::format("Active FL Studio project does not exist at {}", path_text(project)));
    }
    const auto parent = parent_of(project);
    if (!parent) {
        return std::unexpected(fmt::format("Invalid project directory for {}", path_text(project)));
    }
    const fs::path folder = *parent / kCheckpointFolderName;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(fmt::format("Failed creating checkpoint directory {}: {}",
                                           path_text(folder), system_error_text(ec.value())));
    }

    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch());
    const uint64_t millis =
        since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
    const uint64_t sequence = CHECKPOINT_SEQ.fetch_add(1);
    const std::string name = checkpoint_file_name(millis, sequence, checkpoint_slug(turn_label));
    const fs::path checkpoint = folder / name;

    if (auto copied = copy_file_bytes(project, checkpoint, false); !copied) {
        // A partial copy would count as the newest checkpoint and push a good one out.
        ::unlink(checkpoint.c_str());
        return std::unexpected(fmt::format("Failed copying checkpoint {} -> {}: {}",
                                           path_text(project), path_text(checkpoint),
                                           system_error_text(copied.error())));
    }
    {
        // Best effort: revert falls back to the active project without it.
        std::ofstream record(folder / kTargetRecordName, std::ios::binary | std::ios::trunc);
        record << path_text(project);
    }
    if (auto rotated = rotate_checkpoints(folder, keep); !rotated) {
        return std::unexpected(rotated.error());
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    return CheckpointInfo{
        .checkpoint_id = is_valid_utf8(stem) ? std::string(stem) : "checkpoint",
        .path = path_text(checkpoint),
        .project_path = path_text(project),
        .created_at = std::to_string(millis),
    };
}

std::expected<void, std::string> rotate_checkpoints(const fs::path& folder, size_t keep) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) {
        return std::unexpected(
            fmt::format("Failed reading {}: {}", path_text(folder), system_error_text(errno)));
    }
    std::vector<std::string> checkpoints;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !is_flp_name(name)) continue;
        struct stat st {};
        if (::stat((folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        checkpoints.emplace_back(name);
    }
    if (checkpoints.size() <= keep) return {};
    std::sort(checkpoints.begin(), checkpoints.end());
    for (size_t i = 0; i < checkpoints.size() - keep; ++i) {
        ::unlink((folder / checkpoints[i]).c_str());  // one that stays is retried next time
    }
    return {};
}

std::expected<CheckpointInfo, std::string> create_checkpoint_sync(
    std::string_view turn_label, const ActiveProjectResolver& resolve_active_project) {
    return create_project_checkpoint_for(resolve_active_project(), turn_label, kCheckpointKeep);
}

std::expected<RevertResult, std::string> revert_project_checkpoint_at(
    const fs::path& checkpoint, const std::optional<fs::path>& target, bool reopen,
    const ActiveProjectResolver& resolve_active_project, const ProjectOpener& open_project) {
    struct stat st {};
    if (::stat(checkpoint.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(
            fmt::format("Checkpoint file does not exist: {}", path_text(checkpoint)));
    }
    if (!is_flp_name(checkpoint.filename().native())) {
        return std::unexpected("Checkpoint file must be a .flp project backup");
    }
    const fs::path folder = checkpoint.parent_path();
    if (folder.filename().native() != kCheckpointFolderName) {
        return std::unexpected("Checkpoint file must reside inside a .tavlo-checkpoints directory");
    }

    const fs::path project = choose_revert_target(folder, target, resolve_active_project);
    const auto project_folder = parent_of(project);
    if (project_folder && !project_folder->empty()) {
        std::error_code ec;
        fs::create_directories(*project_folder, ec);
        if (ec) {
            return std::unexpected(fmt::format("Failed creating project folder {}: {}",
                                               path_text(*project_folder),
                                               system_error_text(ec.value())));
        }
    }

    // The copy is complete and on disk before it replaces the project, so neither a failed
    // copy nor a crash can leave a truncated project file behind.
    fs::path staging = project;
    staging.replace_extension("flp.reverting");
    std::unique_lock staging_lock(staging_mutex);
    if (auto staged = copy_file_bytes(checkpoint, staging, true); !staged) {
        ::unlink(staging.c_str());  // a partial copy; the project itself was not touched
        return std::unexpected(fmt::format("Failed staging checkpoint {} -> {}: {}",
                                           path_text(checkpoint), path_text(staging),
                                           system_error_text(staged.error())));
    }
    if (::rename(staging.c_str(), project.c_str()) == 0) {
        sync_folder(project_folder.value_or(fs::path()));
    } else {
        const auto copied = copy_file_bytes(staging, project, true);
        ::unlink(staging.c_str());
        if (!copied) {
            return std::unexpected(fmt::format("Failed restoring project file {}: {}",
                                               path_text(project),
                                               system_error_text(copied.error())));
        }
    }

    staging_lock.unlock();

    if (reopen) {
        if (auto opened = open_project(project); !opened) return std::unexpected(opened.error());
    }
    return RevertResult{
        .ok = true,
        .restored_from = path_text(checkpoint),
        .project_path = path_text(project),
        .reopened = reopen,
    };
}

}  // namespace tavlo
