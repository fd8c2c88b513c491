#pragma once

#include <functional>
#include <memory>

#include "checkpoints/checkpoints.h"
#include "conversations/conversation_store.h"
#include "shell/command_registry.h"

namespace tavlo {

struct ConversationServices {
    std::shared_ptr<ConversationStore> store;      // required
    ActiveProjectResolver resolve_active_project;  // required
    ProjectOpener open_project;                    // open_path_in_os when empty
    std::function<void()> flush_live_save;         // optional: the engine's save before a restore
};

// list_conversations, read_conversation, write_conversation, list_checkpoints and
// restore_checkpoint.
void register_conversation_commands(CommandRegistry& registry, ConversationServices services);

}  // namespace tavlo
