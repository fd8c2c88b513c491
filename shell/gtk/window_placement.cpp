/*
 * Restores a window's size, position and pin from a state file and writes them back as they
 * change. restore_window_placement loads the file, fits the state to the current monitors and
 * connects the handlers. Configure events are saved through a delay, while closing and pin changes
 * are saved at once. All of it shares one Placement without a lock, so it serves a single window
 * on the GTK thread.
 */
#include "shell/gtk/window_placement.h"

#include <cstdio>
#include <filesystem>
#include <vector>

namespace tavlo {
namespace {

// Moves and resizes come as bursts of configure events: the file is written once they settle.
constexpr guint kSaveDelayMs = 300;

struct Placement {
    std::filesystem::path file;
    bool pinned = false;
    // Zero means no save is pending; GLib source ids are greater than zero.
    guint save_timer = 0;
};

Placement& placement() {
    static Placement p;
    return p;
}

std::filesystem::path state_file() {
    return std::filesystem::path(g_get_user_config_dir()) / "tavlo" /
           std::string(kWindowStateFileName);
}

// The work areas (screens less their panels), the primary one first.
std::vector<WindowRect> current_screens(GtkWindow* window) {
    std::vector<WindowRect> screens;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        const WindowRect rect{area.x, area.y, area.width, area.height};
        if (monitor == primary)
            screens.insert(screens.begin(), rect);
        else
            screens.push_back(rect);
    }
    return screens;
}

void save_now(GtkWindow* window) {
    Placement& p = placement();
    // This write covers whatever a pending delayed save would have stored.
    if (p.save_timer != 0) {
        g_source_remove(p.save_timer);
        p.save_timer = 0;
    }
    // Before the window is realized there is no real geometry to store; a changed pin stays in
    // Placement for the next save.
    if (!gtk_widget_get_realized(GTK_WIDGET(window))) return;
    WindowState state;
    gtk_window_get_size(window, &state.width, &state.height);
    WindowPosition position;
    gtk_window_get_position(window, &position.x, &position.y);
    state.position = position;
    state.pinned = p.pinned;
    if (auto saved = save_window_state(p.file, state); !saved)
        std::fprintf(stderr, "tavlo: %s\n", saved.error().c_str());
}

void save_soon(GtkWindow* window) {
    Placement& p = placement();
    // Each event restarts the delay: events at 0, 100 and 200 ms give one write at about 500 ms.
    if (p.save_timer != 0) g_source_remove(p.save_timer);
    p.save_timer = g_timeout_add(
        kSaveDelayMs,
        [](gpointer data) -> gboolean {
            // Cleared first, or save_now would try to remove the source that is running now.
            placement().save_timer = 0;
            save_now(GTK_WINDOW(data));
            return G_SOURCE_REMOVE;
        },
        window);
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer) {
    save_soon(GTK_WINDOW(widget));
    return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // Saved here because the default handling that follows destroys the window, and its geometry
    // with it.
    save_now(GTK_WINDOW(widget));
    return FALSE;
}

}  // namespace

void restore_window_placement(GtkWindow* window, const WindowLimits& limits) {
    Placement& p = placement();
    p.file = state_file();
    auto loaded = load_window_state(p.file);
    if (!loaded)
        std::fprintf(stderr, "tavlo: %s; opening with the defaults\n", loaded.error().c_str());
    // A failed load and a load that found no saved state both end up empty here.
    const std::optional<WindowState> saved = loaded ? *loaded : std::nullopt;
    const WindowState state = fit_window_state(saved, current_screens(window), limits);
    gtk_window_set_default_size(window, state.width, state.height);
    if (state.position) gtk_window_move(window, state.position->x, state.position->y);
    if (state.pinned) gtk_window_set_keep_above(window, TRUE);
    // Without this copy the first save after a move would write the pin as false.
    p.pinned = state.pinned;
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
}

bool window_pinned() { return placement().pinned; }

void remember_window_pinned(GtkWindow* window, bool pinned) {
    placement().pinned = pinned;
    save_now(window);
}

}  // namespace tavlo
