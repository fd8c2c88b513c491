/*
 * Fills a registry with the application's commands and connects them to the services the shell
 * supplies. The two window commands are defined here; the other groups are added by their own
 * register functions, which get the services they need. The finished registry is handed out as
 * const, so its holders can look commands up but not add any.
 */
#include "shell/commands.h"

#include "engine/mcp_manager.h"
#include "engine/render_reveal.h"
#include "environment/doctor.h"
#include "environment/opener.h"
#include "shell/commands/agent_project_commands.h"
#include "shell/commands/audio_commands.h"
#include "shell/commands/checkpoint_commands.h"
#include "shell/commands/conversation_commands.h"
#include "shell/commands/engine_commands.h"
#include "shell/commands/environment_commands.h"
#include "shell/commands/render_reveal_command.h"
#include "shell/commands/session_store_commands.h"
#include "shell/commands/signin_commands.h"
#include "signin/session_store.h"

namespace tavlo {

// A name used by two groups makes add throw, so a clash shows up while the registry is being
// built.
void register_commands(CommandRegistry& registry, const ShellServices& services) {
    registry.add({
        .name = "set_always_on_top",
        .args = {{"pinned", ArgType::Boolean}},
        .runs_on = RunsOn::Caller,
        .failure_prefix = "Failed updating always-on-top window state: ",
        .run = [setter = services.set_always_on_top](const json& args) -> CommandResult {
            // Validation has already made sure the key exists and holds a boolean, so neither call
            // can fail here.
            const bool pinned = args.at("pinned").get<bool>();
            if (auto done = setter(pinned); !done) {
                return std::unexpected("Failed updating always-on-top window state: " +
                                       done.error());
            }
            return json(pinned);
        },
    });
    registry.add({
        .name = "get_always_on_top",
        .runs_on = RunsOn::Caller,
        .failure_prefix = "Failed reading always-on-top window state: ",
        .run = [getter = services.always_on_top](const json&) -> CommandResult {
            // Without a window service the answer is false, so the command also works where no
            // window exists.
            return json(getter ? getter() : false);
        },
    });
    register_folder_chooser_command(registry, services.choose_folder);
    register_agent_project_commands(registry);
    register_environment_commands(registry, services.emit);
    register_signin_commands(registry);
    register_session_store_commands(
        registry,
        std::make_shared<SessionStore>(make_system_keyring(), default_session_file().value_or("")));
    register_audio_commands(registry);
    register_render_reveal_command(registry, reported_renders(), open_path_in_os);
    CheckpointServices checkpoints{
        // The project FL Studio has open, as a fresh connection check sees it.
        .resolve_active_project =
            [] { return resolve_active_project_path(check_fl_doctor_sync()); },
    };
    // This must come before the conversation commands, which copy flush_live_save. With no engine
    // manager the callback stays empty and the engine commands are absent.
    if (services.mcp) {
        register_engine_commands(registry, services.mcp);
        // The captured shared pointer keeps the manager alive as long as the callback.
        checkpoints.flush_live_save = [mcp = services.mcp] { mcp->try_flush_live_save(); };
    }
    register_conversation_commands(
        registry, {.store = std::make_shared<ConversationStore>(
                       default_conversations_root().value_or("tavlo-conversations")),
                   .resolve_active_project = checkpoints.resolve_active_project,
                   .flush_live_save = checkpoints.flush_live_save});
    // Comes last because it moves the checkpoint services away, after the conversation commands
    // have copied from them.
    register_checkpoint_commands(registry, std::move(checkpoints));
}

std::shared_ptr<const CommandRegistry> build_registry(const ShellServices& services) {
    auto registry = std::make_shared<CommandRegistry>();
    register_commands(*registry, services);
    return registry;
}

}  // namespace tavlo
