#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace tavlo {

// Whether the window's context menu offers this item: only text editing (cut, copy, paste,
// select all) and spelling. Navigation (back, forward, stop, reload) would replace the page
// and lose the conversation; the inspector is only for automated sessions.
bool keeps_context_menu_action(WebKitContextMenuAction action, bool automation);

// Removes every other item, submenus included, and the separators left dangling. Returns
// whether anything remains to show.
bool filter_context_menu(WebKitContextMenu* menu, bool automation);

// The items' action names ("reload", "copy"…), submenus flattened in order, separators left
// out: what a test reads back.
std::vector<std::string> context_menu_action_names(WebKitContextMenu* menu);

}  // namespace tavlo
