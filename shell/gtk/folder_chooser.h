#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "shell/folder_chooser_command.h"

namespace tavlo {

// The system's folder chooser over the window `parent` gives at the time (a portal's chooser where
// one runs, else GTK's own dialog). The returned chooser is called from workers and waits for the
// producer; the dialog itself lives on the window's thread.
FolderChooser gtk_folder_chooser(std::function<GtkWindow*()> parent);

}  // namespace tavlo
