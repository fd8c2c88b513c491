/*
 * Registers the commands that open the agent project and an external address. Both use the default
 * worker pool, so the launch does not hold up the dispatching thread.
 */
#include "shell/commands/agent_project_commands.h"

#include "environment/agent_project.h"
#include "environment/opener.h"

namespace tavlo {

void register_agent_project_commands(CommandRegistry& registry) {
    registry.add({
        .name = "open_agent_project",
        .failure_prefix = "Open project task failed: ",
        .run = [](const json&) -> CommandResult {
            auto opened = open_agent_project_sync();
            // The opener's error is returned as it is; the failure prefix is added only if the
            // call throws.
            if (!opened) return std::unexpected(opened.error());
            return json(*opened);
        },
    });
    registry.add({
        .name = "open_external_url",
        .args = {{"url", ArgType::String}},
        .failure_prefix = "External browser launch failed: ",
        .run = [](const json& args) -> CommandResult {
            auto opened = open_external_url_sync(args.at("url").get<std::string>());
            if (!opened) return std::unexpected(opened.error());
            // Success carries no value, so the reply is null.
            return json(nullptr);
        },
    });
}

}  // namespace tavlo
