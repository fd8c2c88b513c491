#include "shell/commands.h"

#include "audio/audio_commands.h"
#include "engine/engine_commands.h"
#include "environment/agent_project_commands.h"
#include "environment/environment_commands.h"
#include "signin/signin_commands.h"

namespace tavlo {

void register_commands(CommandRegistry& registry, const ShellServices& services) {
    registry.add({
        .name = "set_always_on_top",
        .args = {{"pinned", ArgType::Boolean}},
        .runs_on = RunsOn::Caller,
        .failure_prefix = "Failed updating always-on-top window state: ",
        .run = [setter = services.set_always_on_top](const json& args) -> CommandResult {
            const bool pinned = args.at("pinned").get<bool>();
            if (auto done = setter(pinned); !done) {
                return std::unexpected("Failed updating always-on-top window state: " + done.error());
            }
            return json(pinned);
        },
    });
    register_agent_project_commands(registry);
    register_environment_commands(registry, services);
    register_signin_commands(registry);
    register_audio_commands(registry);
    if (services.mcp) register_engine_commands(registry, services.mcp);
}

}  // namespace tavlo

namespace tavlo {

std::shared_ptr<const CommandRegistry> build_registry(const ShellServices& services) {
    auto registry = std::make_shared<CommandRegistry>();
    register_commands(*registry, services);
    return registry;
}

}  // namespace tavlo
