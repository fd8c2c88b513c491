#pragma once

#include <webkit2/webkit2.h>

namespace tavlo {

class WindowCore;

// Reports file drags over the view to the core, which tells the page; WebKit still gets every
// drag signal, so the page has its own DOM drag events too.
void connect_file_drags(WebKitWebView* view, WindowCore& core);

}  // namespace tavlo
