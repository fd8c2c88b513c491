#pragma once

#include <memory>

#include "shell/command_registry.h"

namespace tavlo {

class McpManager;

// mcp_execute_run, mcp_get_manual and mcp_cancel_run, all served by the shared manager.
void register_engine_commands(CommandRegistry& registry, std::shared_ptr<McpManager> manager);

}  // namespace tavlo
