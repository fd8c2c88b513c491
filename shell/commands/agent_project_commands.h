#pragma once

#include "shell/command_registry.h"

namespace tavlo {

// open_agent_project and open_external_url.
void register_agent_project_commands(CommandRegistry& registry);

}  // namespace tavlo
