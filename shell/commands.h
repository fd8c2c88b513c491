#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/command_registry.h"
#include "shell/folder_chooser_command.h"

namespace tavlo {

class McpManager;

// What the shell hands to commands: the event channel to the page and the window.
struct ShellServices {
    EventSink emit;
    // Pins or unpins the calling window; the error is the window system's text.
    std::function<std::expected<void, std::string>(bool pinned)> set_always_on_top;
    // The window's pin as it stands: restored from the last run, or set since.
    std::function<bool()> always_on_top;
    // The system's folder chooser, over the window.
    FolderChooser choose_folder;
    // The one engine manager of the process; the engine commands are registered when set.
    std::shared_ptr<McpManager> mcp;
};

// Registers every command whose work is built; the rest stay unregistered.
void register_commands(CommandRegistry& registry, const ShellServices& services);

std::shared_ptr<const CommandRegistry> build_registry(const ShellServices& services);

}  // namespace tavlo
