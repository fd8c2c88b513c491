#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace tavlo {

// Calls `on_focus` each time the window becomes the active one (the producer coming back from
// FL Studio), on the window's thread.
void watch_window_focus(GtkWidget* window, std::function<void()> on_focus);

}  // namespace tavlo
