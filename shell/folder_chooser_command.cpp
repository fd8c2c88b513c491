/*
 * Offers an injected chooser function as the choose_folder command. Its nested result is unpacked
 * in layers: a failure becomes an error, a cancel null, and a folder its path as text.
 */
#include "shell/folder_chooser_command.h"

#include <utility>

#include "base/path_text.h"

namespace tavlo {

void register_folder_chooser_command(CommandRegistry& registry, FolderChooser choose) {
    registry.add({
        .name = "choose_folder",
        // On a worker: the chooser waits for the producer, who may take minutes.
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Folder chooser failed: ",
        .run = [choose = std::move(choose)](const json&) -> CommandResult {
            // Calling an empty std::function would throw, so this case is answered first.
            if (!choose)
                return std::unexpected(std::string("Folder chooser failed: no chooser here"));
            auto chosen = choose();
            if (!chosen) return std::unexpected("Folder chooser failed: " + chosen.error());
            if (!*chosen) return json(nullptr);
            return json(path_text(**chosen));
        },
    });
}

}  // namespace tavlo
