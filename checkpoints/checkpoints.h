#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// Copies kept per checkpoint folder.
inline constexpr size_t kCheckpointKeep = 25;
inline constexpr std::string_view kCheckpointFolderName = ".tavlo-checkpoints";

struct CheckpointInfo {
    std::string checkpoint_id;
    std::string path;
    std::string project_path;
    std::string created_at;
};

struct RevertResult {
    bool ok = true;
    std::string restored_from;
    std::string project_path;
    bool reopened = false;
};

void to_json(nlohmann::ordered_json& out, const CheckpointInfo& info);
void to_json(nlohmann::ordered_json& out, const RevertResult& result);

// The project FL Studio has open, from a fresh connection check; falls back to the agent
// project, so it always yields a path.
using ActiveProjectResolver = std::function<std::filesystem::path()>;
// Hands a restored project to the system opener (FL Studio); the error text on failure.
using ProjectOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
using CheckpointClock = std::function<std::chrono::system_clock::time_point()>;

// The turn label made file-name safe: lower-case ASCII letters and digits, runs of anything
// else as one "-", at most 28 bytes, "turn" when nothing is left.
std::string checkpoint_slug(std::string_view turn_label);

// "{millis:013}-{sequence:06}-{slug}.flp": names sort bytewise in creation order.
std::string checkpoint_file_name(uint64_t millis, uint64_t sequence, std::string_view slug);

// The parts of a checkpoint file name as checkpoint_file_name writes it; nothing for any other
// name (a producer's own file in the folder is never taken for a checkpoint).
struct CheckpointName {
    uint64_t millis = 0;
    uint64_t sequence = 0;
    std::string slug;
};
std::optional<CheckpointName> parse_checkpoint_name(std::string_view name);

// The ".tavlo-checkpoints" folder beside a project; nothing for a root or empty path.
std::optional<std::filesystem::path> checkpoint_folder_of(const std::filesystem::path& project);

// One checkpoint in a checkpoint folder: a regular file (not a link) of a checkpoint's name.
struct CheckpointFile {
    std::string name;
    CheckpointName parts;
    uint64_t size = 0;
};
// The checkpoints of the open folder `dir`, oldest first; the errno when it cannot be listed.
std::expected<std::vector<CheckpointFile>, int> list_checkpoint_files(int dir);

// Copies the project file into the ".tavlo-checkpoints" folder beside it, records which project
// the folder belongs to, and keeps the `keep` newest copies.
std::expected<CheckpointInfo, std::string> create_project_checkpoint_for(
    const std::filesystem::path& project, std::string_view turn_label, size_t keep,
    const CheckpointClock& clock = &std::chrono::system_clock::now);

// Deletes the oldest ".flp" files of a checkpoint folder beyond `keep`; nothing else.
std::expected<void, std::string> rotate_checkpoints(const std::filesystem::path& folder,
                                                    size_t keep);

// A checkpoint of the project FL Studio has open.
std::expected<CheckpointInfo, std::string> create_checkpoint_sync(
    std::string_view turn_label, const ActiveProjectResolver& resolve_active_project);

// Writes a checkpoint over its project (the explicit target, else the project the folder
// records, else the active one) through a staging file and an atomic rename, then optionally
// reopens the project.
std::expected<RevertResult, std::string> revert_project_checkpoint_at(
    const std::filesystem::path& checkpoint, const std::optional<std::filesystem::path>& target,
    bool reopen, const ActiveProjectResolver& resolve_active_project,
    const ProjectOpener& open_project);

}  // namespace tavlo
