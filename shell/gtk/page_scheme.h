#pragma once

#include <webkit2/webkit2.h>

namespace tavlo {

class WindowCore;

// Serves the page's scheme (tavlo://) from the core, registered as secure and CORS-enabled.
void register_page_scheme(WebKitWebContext* context, WindowCore& core);

}  // namespace tavlo
