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
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/path_text.h"
#include "base/system_error.h"
#include "base/text.h"
#include "base/whole_file.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSlugMaxBytes = 28;
constexpr std::string_view kTargetRecordName = ".target_project";
constexpr std::string_view kAgentProjectFileName = "Ravik Agent.flp";
// Records hold one path; anything longer is not one of ours.
constexpr size_t kRecordMaxBytes = 64 * 1024;
// Records name a project, no secret: readable as the project beside them usually is.
constexpr mode_t kRecordMode = 0644;

// Process-wide, so that two checkpoints in one millisecond still get distinct names.
std::atomic<uint64_t> CHECKPOINT_SEQ{0};

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now, reporting the error a late write-back failure shows up as.
    std::expected<void, int> close() {
        if (::close(std::exchange(fd, -1)) != 0) return std::unexpected(errno);
        return {};
    }
};

std::string link_refusal(std::string_view what, const fs::path& path) {
    return fmt::format("Refusing {} {}: it is a symbolic link", what, path_text(path));
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Twelve hex digits nobody can guess, so a name cannot be planted ahead of its creation.
std::string random_suffix() {
    static std::atomic<uint64_t> fallback{0};
    uint64_t bits = 0;
    Fd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (random.fd < 0 || ::read(random.fd, &bits, sizeof bits) != sizeof bits) {
        // Exclusive creation still refuses whatever is there; only the guessing gets easier.
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (fallback.fetch_add(1) << 48) ^ static_cast<uint64_t>(::getpid());
    }
    return fmt::format("{:012x}", bits & 0xFFFFFFFFFFFFull);
}

// A new file in `dir` named `prefix` and a random suffix; never an existing file or a link.
std::expected<std::pair<Fd, std::string>, std::pair<int, std::string>> create_exclusive(
    int dir, std::string_view prefix, mode_t mode) {
    std::string name;
    for (int attempt = 0; attempt < 8; ++attempt) {
        name = std::string(prefix) + random_suffix();
        const int fd =
            ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{Fd(fd), name};
        if (errno != EEXIST) break;
    }
    return std::unexpected(std::pair{errno, name});
}

// Opens a folder, refusing a link in its last component.
std::expected<Fd, int> open_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

// Copies all of `in` into `out`, gives it `mode` and puts it on disk. The errno of the first
// failure.
std::expected<void, int> copy_durably(int in, Fd& out, mode_t mode) {
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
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
    if (::fchmod(out.fd, mode) != 0) return std::unexpected(errno);
    if (::fsync(out.fd) != 0) return std::unexpected(errno);
    return out.close();
}

// Digits, at least `at_least` of them, then a dash; the value, and `rest` moved past the dash.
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

// The record beside each checkpoint of the project it was taken of.
std::string project_record_name(std::string_view checkpoint_name) {
    return std::string(checkpoint_name) + ".project";
}

// The parent folder; nothing for a root or empty path. A bare file name has the empty parent,
// meaning the working directory.
std::optional<fs::path> parent_of(const fs::path& path) {
    fs::path p = path;
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (!p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

std::expected<void, std::string> rotate_open_folder(int dir, const fs::path& folder, size_t keep,
                                                    std::string_view spare) {
    auto listed = list_checkpoint_files(dir);
    if (!listed) {
        return std::unexpected(fmt::format("Failed reading {}: {}", path_text(folder),
                                           system_error_text(listed.error())));
    }
    std::vector<std::string> checkpoints;
    for (auto& file : *listed) checkpoints.push_back(std::move(file.name));
    if (checkpoints.size() <= keep) return {};
    size_t excess = checkpoints.size() - keep;
    for (const auto& name : checkpoints) {
        if (excess == 0) break;
        if (name == spare) continue;
        --excess;
        // The copy first: a checkpoint is never left without its record. One that stays is
        // retried next time.
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
            ::unlinkat(dir, project_record_name(name).c_str(), 0);
        }
    }
    return {};
}

// The project a checkpoint restores when no explicit target is given: its own record, for
// checkpoints written before there were such records the folder's, else the active project.
std::expected<fs::path, std::string> choose_revert_target(
    int dir, const fs::path& checkpoint, const fs::path& folder,
    const ActiveProjectResolver& resolve_active_project) {
    const std::string own_name = project_record_name(checkpoint.filename().native());
    const fs::path own_path = folder / own_name;
    auto own = read_whole_file_at(dir, own_name, kRecordMaxBytes);
    if (!own) {
        return std::unexpected(fmt::format("Failed reading checkpoint record {}: {}",
                                           path_text(own_path), system_error_text(own.error())));
    }
    if (*own) {
        const std::string& recorded = **own;
        if (recorded.empty() || recorded.find('\0') != std::string::npos) {
            return std::unexpected(
                fmt::format("Failed reading checkpoint record {}: it names no project file",
                            path_text(own_path)));
        }
        return fs::path(recorded);
    }
    auto folder_record = read_whole_file_at(dir, std::string(kTargetRecordName), kRecordMaxBytes);
    if (!folder_record || !*folder_record || !is_valid_utf8(**folder_record) ||
        (*folder_record)->find('\0') != std::string::npos) {
        return resolve_active_project();
    }
    const std::string_view recorded = trim_unicode_white_space(**folder_record);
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

std::optional<CheckpointName> parse_checkpoint_name(std::string_view name) {
    if (!name.ends_with(".flp")) return std::nullopt;
    name.remove_suffix(4);
    const auto millis = digits_then_dash(name, 13);
    if (!millis) return std::nullopt;
    const auto sequence = digits_then_dash(name, 6);
    if (!sequence) return std::nullopt;
    // A slug as checkpoint_slug makes it: a run of separators is one "-".
    if (name.empty() || name.size() > kSlugMaxBytes || name.front() == '-' || name.back() == '-' ||
        name.find("--") != std::string_view::npos) {
        return std::nullopt;
    }
    if (!std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        })) {
        return std::nullopt;
    }
    return CheckpointName{*millis, *sequence, std::string(name)};
}

std::optional<fs::path> checkpoint_folder_of(const fs::path& project) {
    const auto parent = parent_of(project);
    if (!parent) return std::nullopt;
    return *parent / kCheckpointFolderName;
}

std::expected<std::vector<CheckpointFile>, int> list_checkpoint_files(int dir) {
    // A listing of its own: the caller's descriptor stays open and where it was.
    const int listing_fd = ::dup(dir);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(listing_fd < 0 ? nullptr : ::fdopendir(listing_fd),
                                                &::closedir);
    if (!listing) {
        const int err = errno;
        if (listing_fd >= 0) ::close(listing_fd);
        return std::unexpected(err);
    }
    std::vector<CheckpointFile> files;
    while (const dirent* entry = ::readdir(listing.get())) {
        auto parts = parse_checkpoint_name(entry->d_name);
        if (!parts) continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        files.push_back({entry->d_name, std::move(*parts), static_cast<uint64_t>(st.st_size)});
    }
    // Names sort bytewise in creation order.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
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
    if (::lstat(project.c_str(), &st) != 0) {
        return std::unexpected(
            fmt::format("Active FL Studio project does not exist at {}", path_text(project)));
    }
    // A revert could neither write through the link nor replace it, so no checkpoint either.
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refusal("project file", project));
    const auto checkpoint_folder = checkpoint_folder_of(project);
    if (!checkpoint_folder) {
        return std::unexpected(fmt::format("Invalid project directory for {}", path_text(project)));
    }
    const fs::path& folder = *checkpoint_folder;
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("Failed creating checkpoint directory {}: {}",
                                           path_text(folder), system_error_text(errno)));
    }
    // Everything below works inside this descriptor, so the folder cannot be swapped for a
    // link half-way.
    auto dir = open_folder(folder);
    if (!dir) {
        if (is_link(folder)) {
            return std::unexpected(link_refusal("checkpoint folder", folder));
        }
        return std::unexpected(fmt::format("Failed creating checkpoint directory {}: {}",
                                           path_text(folder), system_error_text(dir.error())));
    }

    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch());
    const uint64_t millis =
        since_epoch.count() < 0 ? 0 : static_cast<uint64_t>(since_epoch.count());
    const uint64_t sequence = CHECKPOINT_SEQ.fetch_add(1);
    const std::string name = checkpoint_file_name(millis, sequence, checkpoint_slug(turn_label));
    const fs::path checkpoint = folder / name;
    auto copy_failed = [&](int err) {
        return std::unexpected(fmt::format("Failed copying checkpoint {} -> {}: {}",
                                           path_text(project), path_text(checkpoint),
                                           system_error_text(err)));
    };

    // The record goes first, so that no checkpoint exists without it, even after a crash.
    std::error_code ec;
    const fs::path absolute = fs::absolute(project, ec);
    const std::string record_name = project_record_name(name);
    if (auto recorded = write_whole_file_at(dir->fd, record_name,
                                            (ec ? project : absolute).native(), kRecordMode);
        !recorded) {
        return std::unexpected(fmt::format("Failed recording checkpoint project {}: {}",
                                           path_text(folder / record_name),
                                           system_error_text(recorded.error())));
    }
    // The copy is written under a name rotation never counts, and appears under the checkpoint's
    // name only whole and on disk: a crash or a full disk never leaves a short newest checkpoint.
    auto copied = [&]() -> std::expected<void, int> {
        Fd in(::open(project.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.fd < 0) return std::unexpected(errno);
        struct stat source {};
        if (::fstat(in.fd, &source) != 0) return std::unexpected(errno);
        if (S_ISDIR(source.st_mode)) return std::unexpected(EISDIR);
        auto created = create_exclusive(dir->fd, "." + name + ".partial-", 0600);
        if (!created) return std::unexpected(created.error().first);
        auto& [out, temp] = *created;
        auto done = copy_durably(in.fd, out, source.st_mode & 07777);
        if (done && ::renameat(dir->fd, temp.c_str(), dir->fd, name.c_str()) != 0) {
            done = std::unexpected(errno);
        }
        if (!done) {
            ::unlinkat(dir->fd, temp.c_str(), 0);
            return done;
        }
        if (::fsync(dir->fd) != 0) return std::unexpected(errno);
        return {};
    }();
    if (!copied) {
        ::unlinkat(dir->fd, name.c_str(), 0);
        ::unlinkat(dir->fd, record_name.c_str(), 0);
        return copy_failed(copied.error());
    }
    // For readers that know only the folder's record. Best effort: every checkpoint written here
    // has a record of its own.
    (void)write_whole_file_at(dir->fd, std::string(kTargetRecordName), path_text(project),
                              kRecordMode);
    if (auto rotated = rotate_open_folder(dir->fd, folder, keep, name); !rotated) {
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
    auto dir = open_folder(folder);
    if (!dir) {
        if (is_link(folder)) {
            return std::unexpected(link_refusal("checkpoint folder", folder));
        }
        return std::unexpected(fmt::format("Failed reading {}: {}", path_text(folder),
                                           system_error_text(dir.error())));
    }
    return rotate_open_folder(dir->fd, folder, keep, {});
}

std::expected<CheckpointInfo, std::string> create_checkpoint_sync(
    std::string_view turn_label, const ActiveProjectResolver& resolve_active_project) {
    return create_project_checkpoint_for(resolve_active_project(), turn_label, kCheckpointKeep);
}

std::expected<RevertResult, std::string> revert_project_checkpoint_at(
    const fs::path& checkpoint, const std::optional<fs::path>& target, bool reopen,
    const ActiveProjectResolver& resolve_active_project, const ProjectOpener& open_project) {
    const auto missing = [&] {
        return std::unexpected(
            fmt::format("Checkpoint file does not exist: {}", path_text(checkpoint)));
    };
    // The system calls would cut the path at the NUL and look at another file.
    if (checkpoint.native().find('\0') != std::string::npos) return missing();
    struct stat st {};
    if (::lstat(checkpoint.c_str(), &st) != 0) return missing();
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refusal("checkpoint file", checkpoint));
    if (!S_ISREG(st.st_mode)) return missing();
    if (!is_flp_name(checkpoint.filename().native())) {
        return std::unexpected("Checkpoint file must be a .flp project backup");
    }
    const fs::path folder = checkpoint.parent_path();
    if (folder.filename().native() != kCheckpointFolderName) {
        return std::unexpected("Checkpoint file must reside inside a .tavlo-checkpoints directory");
    }
    auto dir = open_folder(folder);
    if (!dir) {
        if (is_link(folder)) {
            return std::unexpected(link_refusal("checkpoint folder", folder));
        }
        return missing();
    }
    const int checkpoint_fd = ::openat(dir->fd, checkpoint.filename().c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (checkpoint_fd < 0) {
        if (errno == ELOOP) return std::unexpected(link_refusal("checkpoint file", checkpoint));
        return missing();
    }
    Fd source(checkpoint_fd);
    if (::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode)) return missing();

    fs::path project;
    if (target) {
        project = *target;
    } else {
        auto chosen = choose_revert_target(dir->fd, checkpoint, folder, resolve_active_project);
        if (!chosen) return std::unexpected(chosen.error());
        project = std::move(*chosen);
    }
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
    // Links on the way to the project's folder are the producer's own layout; the folder is
    // held open from here on.
    const fs::path within = project_folder.value_or(fs::path());
    Fd project_dir(
        ::open(within.empty() ? "." : within.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (project_dir.fd < 0) {
        return std::unexpected(fmt::format("Failed creating project folder {}: {}",
                                           path_text(within), system_error_text(errno)));
    }
    fs::path leaf = project;
    while (!leaf.has_filename() && leaf.has_relative_path()) leaf = leaf.parent_path();
    const std::string name = leaf.filename().native();
    struct stat existing {};
    if (::fstatat(project_dir.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(existing.st_mode)) {
        return std::unexpected(link_refusal("project file", project));
    }

    // A fresh staging file of an unguessable name, complete and on disk before it replaces the
    // project, so neither a failed copy nor a crash leaves a truncated project behind.
    const std::string staging_prefix = name + ".reverting-";
    auto created = create_exclusive(project_dir.fd, staging_prefix, 0600);
    if (!created) {
        return std::unexpected(fmt::format(
            "Failed staging checkpoint {} -> {}: {}", path_text(checkpoint),
            path_text(within / created.error().second), system_error_text(created.error().first)));
    }
    // Named, not bound: the fallback copy below captures the name.
    Fd& staging_fd = created->first;
    const std::string& staging = created->second;
    if (auto staged = copy_durably(source.fd, staging_fd, st.st_mode & 07777); !staged) {
        ::unlinkat(project_dir.fd, staging.c_str(), 0);  // the project itself was not touched
        return std::unexpected(fmt::format("Failed staging checkpoint {} -> {}: {}",
                                           path_text(checkpoint), path_text(within / staging),
                                           system_error_text(staged.error())));
    }
    if (::renameat(project_dir.fd, staging.c_str(), project_dir.fd, name.c_str()) == 0) {
        ::fsync(project_dir.fd);
    } else {
        const int rename_error = errno;
        std::expected<void, int> copied = std::unexpected(rename_error);
        // Only a project that is a mount point of its own cannot be renamed onto; anything else
        // would be torn by copying over it in place.
        if (rename_error == EXDEV || rename_error == EBUSY) {
            copied = [&]() -> std::expected<void, int> {
                Fd in(::openat(project_dir.fd, staging.c_str(), O_RDONLY | O_CLOEXEC));
                if (in.fd < 0) return std::unexpected(errno);
                Fd out(::openat(project_dir.fd, name.c_str(),
                                O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
                if (out.fd < 0) return std::unexpected(errno);
                return copy_durably(in.fd, out, st.st_mode & 07777);
            }();
        }
        ::unlinkat(project_dir.fd, staging.c_str(), 0);
        if (!copied) {
            return std::unexpected(fmt::format("Failed restoring project file {}: {}",
                                               path_text(project),
                                               system_error_text(copied.error())));
        }
    }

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
