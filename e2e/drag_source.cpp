// A tiny file-drag source for end-to-end tests: a window that offers the paths given on the
// command line as text/uri-list when a drag starts on it (driven by xdotool under Xvfb).
//
// It reports the drag on stdout, one line per change, so that tests wait on the drag's real
// state instead of sleeping (XDND answers arrive asynchronously):
//   "ready"                 the window is shown
//   "begin"                 a drag started
//   "target XID ACTION"     the drop target under the pointer (0 for none) and the action it
//                           accepts (a GdkDragAction, 0 when it refuses)
//   "end ok" / "end failed" the drag finished with a drop, or was cancelled or refused
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

namespace {
std::vector<gchar*> g_uris;
GdkDragContext* g_drag = nullptr;
guint g_watch = 0;
gulong g_last_xid = G_MAXULONG;
int g_last_action = -1;
bool g_failed = false;

void report(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// GDK has no signal for a new destination window, so the drag is watched on a short timer.
gboolean watch_target(gpointer) {
    if (g_drag == nullptr) return G_SOURCE_CONTINUE;
    GdkWindow* dest = gdk_drag_context_get_dest_window(g_drag);
    const gulong xid = dest != nullptr ? static_cast<gulong>(gdk_x11_window_get_xid(dest)) : 0;
    const int action = static_cast<int>(gdk_drag_context_get_selected_action(g_drag));
    if (xid != g_last_xid || action != g_last_action) {
        g_last_xid = xid;
        g_last_action = action;
        char line[64];
        std::snprintf(line, sizeof line, "target %lu %d", xid, action);
        report(line);
    }
    return G_SOURCE_CONTINUE;
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
    g_drag = context;
    g_last_xid = G_MAXULONG;
    g_last_action = -1;
    g_failed = false;
    report("begin");
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
    g_failed = true;
    return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
    watch_target(nullptr);
    g_drag = nullptr;
    report(g_failed ? "end failed" : "end ok");
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    gtk_selection_data_set_uris(data, g_uris.data());
}
}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    for (int i = 1; i < argc; ++i) g_uris.push_back(g_filename_to_uri(argv[i], nullptr, nullptr));
    g_uris.push_back(nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), 700, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(
        box, GDK_BUTTON1_MASK, &target, 1,
        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
    g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         report("ready");
                         return FALSE;
                     }),
                     nullptr);
    g_watch = g_timeout_add(10, watch_target, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_source_remove(g_watch);
    for (gchar* uri : g_uris) g_free(uri);
    return 0;
}
