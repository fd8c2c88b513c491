#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/window_backend.h"

namespace tavlo {

class WindowCore;

struct WindowConfig {
    std::string label = "main";
    std::string title = "Tavlo";
    bool automation = false;
};

// The window backend on GTK 3 and WebKitGTK. Its objects belong to the GTK main thread.
class GtkWindowBackend final : public WindowBackend {
  public:
    void post(std::function<void()> fn) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void emit(std::string_view event, const json& payload) override;
    std::expected<void, std::string> set_keep_above(bool pinned) override;
    void present() override;

    // Builds and shows the window with the page; gtk_init must have succeeded. The core
    // outlives the window.
    void open(const WindowConfig& config, WindowCore& core);
    GtkWindow* window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

  private:
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace tavlo
