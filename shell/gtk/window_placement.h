#pragma once

#include <gtk/gtk.h>

#include "shell/window_state.h"

namespace tavlo {

// Opens the window where it was last time (size, position, pin; see shell/window_state.h) and
// keeps the file in the user's configuration folder up to date as it is moved, resized or
// pinned. Call before the window is shown.
void restore_window_placement(GtkWindow* window, const WindowLimits& limits);

// The pin as set through set_always_on_top: GTK cannot read keep-above back.
void remember_window_pinned(GtkWindow* window, bool pinned);

// The pin as restored at start or remembered since.
bool window_pinned();

}  // namespace tavlo
