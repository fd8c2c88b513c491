#pragma once

#include "shell/command_registry.h"

namespace tavlo {

// start_oauth_loopback and await_oauth_loopback: the browser sign-in's local receiver.
void register_signin_commands(CommandRegistry& registry);

}  // namespace tavlo
