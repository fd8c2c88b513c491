#pragma once

#include "checkpoints/checkpoints.h"
#include "shell/command_registry.h"

namespace tavlo {

struct CheckpointServices {
    // Required: the doctor's view of the open project, used when a checkpoint folder does not
    // say which project it belongs to.
    ActiveProjectResolver resolve_active_project;
    ProjectOpener open_project;  // open_path_in_os when empty
    // The engine's best-effort save of the open project; mcp_create_checkpoint is registered
    // only when it is given.
    std::function<void()> flush_live_save;
};

// mcp_revert_checkpoint, and mcp_create_checkpoint (live save, then the copy, in one job).
void register_checkpoint_commands(CommandRegistry& registry, CheckpointServices services);

}  // namespace tavlo
