#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/command_registry.h"

namespace tavlo {

// Asks the producer for a folder with the system's chooser: the chosen folder, nothing when
// the chooser was cancelled, or the window system's error. May block until the producer
// answers; never called on the window's thread.
using FolderChooser = std::function<std::expected<std::optional<std::string>, std::string>()>;

// "choose_folder": the chosen folder's path, or null when cancelled.
void register_folder_chooser_command(CommandRegistry& registry, FolderChooser choose);

}  // namespace tavlo
