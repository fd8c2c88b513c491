#pragma once

#include "engine/render_reveal.h"
#include "shell/command_registry.h"

namespace tavlo {

// reveal_render_file, argument "path": the render path exactly as a run result reported it.
void register_render_reveal_command(CommandRegistry& registry, ReportedRenders& renders,
                                    PathOpener open);

}  // namespace tavlo
