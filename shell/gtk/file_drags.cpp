#include "shell/gtk/file_drags.h"

#include <string>
#include <vector>

#include "shell/window_core.h"

namespace tavlo {
namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// The paths are not read here: WebKit's own drop target fetches every target it supports on
// the first motion, text/uri-list included, and drag-data-received shows us that answer too.
// A second request of ours would be counted by WebKit as one of its own answers.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    const bool offers_paths =
        g_list_find(gdk_drag_context_list_targets(context), uri_list_atom()) != nullptr;
    static_cast<WindowCore*>(data)->drag_motion(offers_paths);
    return FALSE;  // WebKit answers the drag (its status reply) and the page gets its DOM events
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection,
                           guint, guint, gpointer data) {
    if (gtk_selection_data_get_target(selection) != uri_list_atom()) return;
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri != nullptr; ++uri) {
            // Only local files have paths; other URIs in the list are not files to attach.
            if (gchar* filename = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(filename);
                g_free(filename);
            }
        }
        g_strfreev(uris);
    }
    static_cast<WindowCore*>(data)->drag_paths(std::move(paths));
}

// GTK sends drag-leave right before drag-drop; the core waits to see whether a drop follows.
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    static_cast<WindowCore*>(data)->drag_leave();
}

// WebKit finishes the drop (and the page gets its DOM drop); a file URL it would open instead
// is refused by the navigation policy.
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    static_cast<WindowCore*>(data)->drag_drop();
    return FALSE;
}

}  // namespace

void connect_file_drags(WebKitWebView* view, WindowCore& core) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &core);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &core);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &core);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &core);
}

}  // namespace tavlo
