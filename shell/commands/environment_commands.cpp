/*
 * Registers the commands for the environment check, the one-click setup and the sample folders.
 * Each calls a synchronous function and returns its result as JSON; none names a thread to run on,
 * so the registry's default applies. Setup also sends progress events to the page while it works.
 */
#include "shell/commands/environment_commands.h"

#include "environment/doctor.h"
#include "environment/sample_folders.h"
#include "environment/setup.h"

namespace tavlo {

void register_environment_commands(CommandRegistry& registry, EventSink emit) {
    registry.add({
        .name = "check_fl_doctor",
        .failure_prefix = "Doctor task failed: ",
        .run = [](const json&) -> CommandResult { return json(check_fl_doctor_sync()); },
    });
    registry.add({
        .name = "run_one_click_setup",
        .failure_prefix = "Setup task failed: ",
        .run = [emit = std::move(emit)](const json&) -> CommandResult {
            auto result = run_setup_sync([&emit](const SetupProgressEvent& event) {
                // The sink may be empty; setup then runs the same way, only without progress
                // events.
                if (emit) emit("setup-progress", json(event));
            });
            if (!result) return std::unexpected(result.error());
            return json(*result);
        },
    });
    registry.add({
        .name = "manage_sample_folders",
        .args = {{"action", ArgType::String}, {"target", ArgType::PathOrNull}},
        .failure_prefix = "Sample folder task failed: ",
        .run = [](const json& args) -> CommandResult {
            std::optional<std::string> target;
            // A missing target and a null one both become nullopt, while an empty string is still
            // passed on as a given target.
            if (const auto it = args.find("target"); it != args.end() && it->is_string()) {
                target = it->get<std::string>();
            }
            auto result = manage_sample_folders_sync(args.at("action").get<std::string>(), target);
            if (!result) return std::unexpected(result.error());
            return json(*result);
        },
    });
}

}  // namespace tavlo
