#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_server.h"
#include "shell/command_registry.h"
#include "shell/drag_tracker.h"
#include "shell/window_backend.h"

namespace tavlo {

// A command's answer as the backend hands it to the page's promise.
struct PageReply {
    enum class Kind {
        kJson,   // `text` is the result as JSON text, which the page parses
        kError,  // `text` is the rejection's message, exactly
    };
    Kind kind;
    std::string text;
};

// The backend-independent half of the window: what every backend calls into from the window's
// thread, and what it calls back through the WindowBackend interface.
class WindowCore {
  public:
    using DeliverReply = std::function<void(PageReply)>;

    WindowCore(WindowBackend& backend, Dispatcher& dispatcher, AssetServer assets,
               DragTracker::IsFolder is_folder);

    std::expected<AssetResponse, std::string> serve(const AssetRequest& request) const;

    // One script message from the page: its JSON text. `deliver` runs on the window's thread,
    // exactly once, always after this returns.
    void handle_command(std::string_view message, DeliverReply deliver);

    // File drags over the web view (see DragTracker); the page hears of them as events.
    void drag_motion(bool offers_paths);
    void drag_paths(std::vector<std::string> paths);
    void drag_leave();
    void drag_drop();

    void window_focused();

  private:
    void emit(const std::optional<PageEvent>& event);

    WindowBackend& backend_;
    Dispatcher& dispatcher_;
    AssetServer assets_;
    DragTracker drags_;
};

}  // namespace tavlo
