/*
 * Declares the registration of the session storage commands, which share ownership of one store.
 */
#pragma once

#include <memory>

#include "shell/command_registry.h"

namespace tavlo {

class SessionStore;

// auth_storage_get and auth_storage_set.
void register_session_store_commands(CommandRegistry& registry,
                                     std::shared_ptr<SessionStore> store);

}  // namespace tavlo
