#pragma once

#include <webkit2/webkit2.h>

namespace tavlo {

class WindowCore;

// The page's commands: the "tavlo" script message handler with reply, answered by the core.
void register_script_bridge(WebKitUserContentManager* content, WindowCore& core);

}  // namespace tavlo
