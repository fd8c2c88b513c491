#pragma once

#include "shell/command_registry.h"

namespace tavlo {

// read_local_audio_base64: a reference clip for the page, as Base64 with its MIME type.
void register_audio_commands(CommandRegistry& registry);

}  // namespace tavlo
