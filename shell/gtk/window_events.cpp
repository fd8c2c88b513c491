/*
 * Runs a callback on each focus-in event of a window. The callback is moved to the heap and
 * belongs to the signal connection, which deletes it when the handler goes away.
 */
#include "shell/gtk/window_events.h"

#include <utility>

namespace tavlo {

void watch_window_focus(GtkWidget* window, std::function<void()> on_focus) {
    auto* boxed = new std::function<void()>(std::move(on_focus));
    g_signal_connect_data(
        window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return FALSE;  // the web view still gets its own focus
        }),
        boxed, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
}

}  // namespace tavlo
