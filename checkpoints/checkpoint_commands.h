#pragma once

#include "checkpoints/checkpoints.h"
#include "shell/command_registry.h"

namespace tavlo {

struct CheckpointServices {
    // Required: the doctor's view of the open project, used when a checkpoint folder does not
    // say which project it belongs to.
    ActiveProjectResolver resolve_active_project;
    ProjectOpener open_project;  // open_path_in_os when empty
};

// mcp_revert_checkpoint. mcp_create_checkpoint needs the engine's live save first and is
// registered with the engine manager's commands.
void register_checkpoint_commands(CommandRegistry& registry, CheckpointServices services);

}  // namespace tavlo
