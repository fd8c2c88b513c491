/*
 * Registers the worker commands that revert a project to a checkpoint and that take a new one.
 * Each command keeps its own copy of the services, so the caller's struct need not outlive
 * registration. Errors from the checkpoint functions are passed on as the command's error.
 */
#include "shell/commands/checkpoint_commands.h"

#include <stdexcept>

#include "environment/opener.h"

namespace tavlo {

void register_checkpoint_commands(CommandRegistry& registry, CheckpointServices services) {
    if (!services.resolve_active_project) {
        throw std::invalid_argument("checkpoint commands need the active project resolver");
    }
    // The default must be set before the commands are added: their lambdas copy services, so a
    // later change would not reach them.
    if (!services.open_project) services.open_project = &open_path_in_os;
    registry.add({
        .name = "mcp_revert_checkpoint",
        .args = {{"checkpointPath", ArgType::Path}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Checkpoint revert failed: ",
        .run = [services](const json& args) -> CommandResult {
            const std::filesystem::path checkpoint(args.at("checkpointPath").get<std::string>());
            auto reverted = revert_project_checkpoint_at(checkpoint, std::nullopt, true,
                                                         services.resolve_active_project,
                                                         services.open_project);
            if (!reverted) return std::unexpected(reverted.error());
            return json(*reverted);
        },
    });
    if (!services.flush_live_save) return;
    registry.add({
        .name = "mcp_create_checkpoint",
        .args = {{"turnLabel", ArgType::String}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Checkpoint creation failed: ",
        .run = [services](const json& args) -> CommandResult {
            // Saving first lets the copy include edits not yet on disk. The call reports no
            // result, so a save that achieved nothing does not stop the checkpoint.
            services.flush_live_save();
            auto created = create_checkpoint_sync(args.at("turnLabel").get<std::string>(),
                                                  services.resolve_active_project);
            if (!created) return std::unexpected(created.error());
            return json(*created);
        },
    });
}

}  // namespace tavlo
