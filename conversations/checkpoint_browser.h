#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoints.h"

namespace tavlo {

struct CheckpointEntry {
    std::string checkpoint_id;
    std::string path;
    std::string created_at;  // milliseconds since the epoch, as in CheckpointInfo
    std::string label;       // the turn label as the name keeps it (its slug)
    uint64_t size = 0;
};

struct RestoreResult {
    RevertResult restored;
    // The state just before the restore, so that the restore can be undone.
    CheckpointInfo undo;
};

void to_json(nlohmann::ordered_json& out, const CheckpointEntry& entry);
void to_json(nlohmann::ordered_json& out, const RestoreResult& result);

// The checkpoints of `project` in the ".tavlo-checkpoints" folder beside it, newest first: only
// regular files (no links) of the exact checkpoint name form whose record names this project
// (or that have no record). No folder means no checkpoints.
std::expected<std::vector<CheckpointEntry>, std::string> list_project_checkpoints(
    const std::filesystem::path& project);

// Label of the checkpoint a restore takes of the state it replaces.
inline constexpr std::string_view kBeforeRestoreLabel = "before restore";

// Takes a checkpoint of the project the chosen checkpoint belongs to (as its record names it,
// else as a revert would choose), then writes the chosen one over it as a revert does.
std::expected<RestoreResult, std::string> restore_project_checkpoint(
    const std::filesystem::path& checkpoint, const std::function<void()>& flush_live_save,
    const ActiveProjectResolver& resolve_active_project, const ProjectOpener& open_project);

}  // namespace tavlo
