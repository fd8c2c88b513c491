/*
 * Registers one worker command that reads a local audio file and returns its Base64 payload as
 * JSON, or the reader's own error text.
 */
#include "shell/commands/audio_commands.h"

#include <utility>

#include "audio/local_audio.h"

namespace tavlo {

void register_audio_commands(CommandRegistry& registry) {
    registry.add({
        .name = "read_local_audio_base64",
        .args = {{"path", ArgType::Path}},
        .runs_on = RunsOn::Worker,
        .failure_prefix = "Audio read task failed: ",
        .run = [](const json& args) -> CommandResult {
            const std::filesystem::path path(args.at("path").get<std::string>());
            // The size limit is fixed here, so the page can choose the file but not the cap.
            auto payload = read_local_audio_file_base64(path, kLocalAudioMaxBytes);
            if (!payload) return std::unexpected(payload.error());
            return json(std::move(*payload));
        },
    });
}

}  // namespace tavlo
