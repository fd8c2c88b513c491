/*
 * Registers the command that shows a finished render in its folder, answering null on success and
 * the error text otherwise.
 */
#include "shell/commands/render_reveal_command.h"

namespace tavlo {

// The command keeps a reference to renders, so that object must outlive the registry's use of it.
void register_render_reveal_command(CommandRegistry& registry, ReportedRenders& renders,
                                    PathOpener open) {
    registry.add({
        .name = "reveal_render_file",
        .args = {{"path", ArgType::Path}},
        .failure_prefix = "Show in folder failed: ",
        .run = [&renders, open = std::move(open)](const json& args) -> CommandResult {
            auto shown = reveal_render_file(renders, args.at("path").get<std::string>(), open);
            if (!shown) return std::unexpected(shown.error());
            return json(nullptr);
        },
    });
}

}  // namespace tavlo
