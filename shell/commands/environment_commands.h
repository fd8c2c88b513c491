#pragma once

#include "shell/command_registry.h"

namespace tavlo {

// check_fl_doctor, run_one_click_setup and manage_sample_folders.
void register_environment_commands(CommandRegistry& registry, EventSink emit);

}  // namespace tavlo
