/*
 * Trims WebKit's context menu in place and can list what is left. An allow-list decides on single
 * items, and the filter applies it through submenus and tidies the separators. The listing walks
 * the same structure without changing it.
 */
#include "shell/gtk/context_menu.h"

namespace tavlo {

bool keeps_context_menu_action(WebKitContextMenuAction action, bool automation) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return automation;
        // Anything not listed is dropped, so actions that a newer WebKit adds stay hidden until
        // they are allowed here.
        default:
            return false;
    }
}

bool filter_context_menu(WebKitContextMenu* menu, bool automation) {
    // The menu owns its list and removing an item frees it: walk a copy.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    // The last separator seen since a kept item, not yet known to have another after it. With
    // Back, separator, Copy, separator, Reload, separator, the first goes because nothing was kept
    // before it, the third because the second is pending, and the second at the end: only Copy
    // remains.
    WebKitContextMenuItem* pending_separator = nullptr;
    bool kept_any = false;
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // A separator stays only between two kept items.
            if (!kept_any || pending_separator != nullptr) {
                webkit_context_menu_remove(menu, item);
            } else {
                pending_separator = item;
            }
            continue;
        }
        WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item);
        // A submenu is judged by its contents, not its own action: it stays if anything inside it
        // was kept.
        const bool keep = submenu != nullptr
                              ? filter_context_menu(submenu, automation)
                              : keeps_context_menu_action(
                                    webkit_context_menu_item_get_stock_action(item), automation);
        if (!keep) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        kept_any = true;
        // A kept item follows the separator, so it stays for good.
        pending_separator = nullptr;
    }
    if (pending_separator != nullptr) webkit_context_menu_remove(menu, pending_separator);
    // Frees only the copied list's nodes; the items belong to the menu.
    g_list_free(items);
    return kept_any;
}

namespace {

void append_action_names(WebKitContextMenu* menu, GEnumClass* actions,
                         std::vector<std::string>& names) {
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        if (webkit_context_menu_item_is_separator(item)) continue;
        if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) {
            append_action_names(submenu, actions, names);
            continue;
        }
        const GEnumValue* value =
            g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
        names.emplace_back(value != nullptr ? value->value_nick : "unknown");
    }
}

}  // namespace

std::vector<std::string> context_menu_action_names(WebKitContextMenu* menu) {
    // The class reference is held while the nicknames are read; they are copied into strings
    // before it is released.
    auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
    std::vector<std::string> names;
    append_action_names(menu, actions, names);
    g_type_class_unref(actions);
    return names;
}

}  // namespace tavlo
