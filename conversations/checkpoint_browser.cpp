#include "conversations/checkpoint_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "base/path_text.h"
#include "base/system_error.h"
#include "base/text.h"
#include "base/whole_file.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSlugMaxBytes = 28;
constexpr size_t kRecordMaxBytes = 64 * 1024;

std::optional<uint64_t> digits_then_dash(std::string_view& rest, size_t at_least) {
    size_t n = 0;
    uint64_t value = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
        if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(rest[n] - '0');
        ++n;
    }
    if (n < at_least || n == rest.size() || rest[n] != '-') return std::nullopt;
    rest.remove_prefix(n + 1);
    return value;
}

std::optional<fs::path> parent_of(const fs::path& path) {
    fs::path p = path;
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (!p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

}  // namespace

std::optional<CheckpointName> parse_checkpoint_name(std::string_view name) {
    if (!name.ends_with(".flp")) return std::nullopt;
    name.remove_suffix(4);
    const auto millis = digits_then_dash(name, 13);
    if (!millis) return std::nullopt;
    const auto sequence = digits_then_dash(name, 6);
    if (!sequence) return std::nullopt;
    if (name.empty() || name.size() > kSlugMaxBytes || name.front() == '-' || name.back() == '-') {
        return std::nullopt;
    }
    if (!std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        })) {
        return std::nullopt;
    }
    return CheckpointName{*millis, *sequence, std::string(name)};
}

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
    const auto parent = parent_of(project);
    if (!parent) {
        return std::unexpected(fmt::format("Invalid project directory for {}", path_text(project)));
    }
    const fs::path folder = *parent / kCheckpointFolderName;
    const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return std::vector<CheckpointEntry>{};
        const int err = errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(fmt::format(
                "Refusing checkpoint folder {}: it is a symbolic link", path_text(folder)));
        }
        return std::unexpected(
            fmt::format("Failed reading {}: {}", path_text(folder), system_error_text(err)));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(raw), &::closedir);
    if (!listing) {
        const int err = errno;
        ::close(raw);
        return std::unexpected(
            fmt::format("Failed reading {}: {}", path_text(folder), system_error_text(err)));
    }
    const int dir = ::dirfd(listing.get());
    std::error_code ec;
    const fs::path absolute = fs::absolute(project, ec);
    const std::string wanted = (ec ? project : absolute).lexically_normal().native();
    std::vector<std::pair<std::string, CheckpointEntry>> found;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        const auto parsed = parse_checkpoint_name(name);
        if (!parsed) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // A folder beside several projects holds the checkpoints of each.
        auto record = read_whole_file_at(dir, name + ".project", kRecordMaxBytes);
        if (record && *record && fs::path(**record).lexically_normal().native() != wanted) {
            continue;
        }
        std::string label = parsed->slug;
        std::replace(label.begin(), label.end(), '-', ' ');
        found.emplace_back(name, CheckpointEntry{
                                     .checkpoint_id = name.substr(0, name.size() - 4),
                                     .path = path_text(folder / name),
                                     .created_at = std::to_string(parsed->millis),
                                     .label = std::move(label),
                                     .size = static_cast<uint64_t>(st.st_size),
                                 });
    }
    // Names sort bytewise in creation order.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<CheckpointEntry> entries;
    entries.reserve(found.size());
    for (auto& [name, entry] : found) entries.push_back(std::move(entry));
    return entries;
}

std::expected<RestoreResult, std::string> restore_project_checkpoint(
    const fs::path& checkpoint, const std::function<void()>& flush_live_save,
    const ActiveProjectResolver& resolve_active_project, const ProjectOpener& open_project) {
    const auto missing = [&] {
        return std::unexpected(
            fmt::format("Checkpoint file does not exist: {}", path_text(checkpoint)));
    };
    if (!parse_checkpoint_name(checkpoint.filename().native())) return missing();
    const fs::path folder = checkpoint.parent_path();
    if (folder.filename().native() != kCheckpointFolderName) {
        return std::unexpected("Checkpoint file must reside inside a .tavlo-checkpoints directory");
    }
    struct stat st {};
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
        if (record && *record && !(*record)->empty() &&
            (*record)->find('\0') == std::string::npos) {
            project = fs::path(**record);
        }
    }
    if (!project) project = resolve_active_project();

    if (flush_live_save) flush_live_save();
    // No rotation now: it could delete the very checkpoint being restored. The next turn's
    // checkpoint brings the folder back to its kept count.
    auto undo = create_project_checkpoint_for(*project, kBeforeRestoreLabel,
                                              std::numeric_limits<size_t>::max());
    if (!undo) return std::unexpected(undo.error());
    auto restored = revert_project_checkpoint_at(checkpoint, *project, true, resolve_active_project,
                                                 open_project);
    if (!restored) return std::unexpected(restored.error());
    return RestoreResult{std::move(*restored), std::move(*undo)};
}

}  // namespace tavlo
