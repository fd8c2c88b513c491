/*
 * Registers the page's commands for running code in the engine, fetching its manual and cancelling
 * a run. The lambdas share ownership of one manager, so a cancel reaches the same manager that is
 * busy with the run.
 */
#include "shell/commands/engine_commands.h"

#include "engine/mcp_manager.h"
#include "engine/render_reveal.h"
#include "engine/run_result.h"

namespace tavlo {

void register_engine_commands(CommandRegistry& registry, std::shared_ptr<McpManager> manager) {
    registry.add({
        .name = "mcp_execute_run",
        .args = {{"code", ArgType::String}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "MCP run task failed: ",
        .run = [manager](const json& args) -> CommandResult {
            auto record = manager->execute_run(args.at("code").get<std::string>());
            if (!record) return std::unexpected(record.error());
            // The path is recorded before the result goes out, so the page cannot ask to reveal a
            // render that is not yet known.
            if (record->render_wav_path) reported_renders().remember(*record->render_wav_path);
            return json(*record);
        },
    });
    registry.add({
        .name = "mcp_get_manual",
        .args = {},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "MCP manual task failed: ",
        .run = [manager](const json&) -> CommandResult {
            auto manual = manager->get_manual();
            if (!manual) return std::unexpected(manual.error());
            return json(*manual);
        },
    });
    registry.add({
        .name = "mcp_cancel_run",
        .args = {},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "MCP cancel task failed: ",
        .run = [manager](const json&) -> CommandResult {
            // Cancelling reports no outcome; the page gets null whether or not a run was in
            // flight.
            manager->cancel_run();
            return json(nullptr);
        },
    });
}

}  // namespace tavlo
