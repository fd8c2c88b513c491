#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_server.h"
#include "shell/command_registry.h"
#include "shell/drag_tracker.h"
#include "shell/reply_parts.h"
#include "shell/window_backend.h"

namespace tavlo {

// A command's answer as the backend hands it to the page's promise.
struct PageReply {
    enum class Kind {
        kJson,   // `text` is the result as JSON text, which the page parses
        kError,  // `text` is the rejection's message, exactly
        // A large result, held: the page takes each held text with "reply_part" messages
        // ({"id": N, "index": i} for i below C, in order). `text` is {"id": N, "count": C} when
        // the held text is the result's JSON text, or {"members": [{"name", "id", "count"}...],
        // "rest": {...}} when the long string members of the result are held as text of their
        // own and `rest` is the result with them emptied
        kParts,
        kText,  // `text` is one such piece, handed over as a string
    };
    Kind kind;
    std::string text;
};

// The backend-independent half of the window: what every backend calls into from the window's
// thread, and what it calls back through the WindowBackend interface.
class WindowCore {
  public:
    using DeliverReply = std::function<void(PageReply)>;

    // The page's message that takes a piece of a held reply.
    static constexpr std::string_view kReplyPartCommand = "reply_part";

    WindowCore(WindowBackend& backend, Dispatcher& dispatcher, AssetServer assets,
               DragTracker::IsFolder is_folder,
               std::size_t reply_part_bytes = ReplyParts::kPartBytes);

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
    void take_reply_part(const json& args, DeliverReply deliver);
    // On the window's thread: the reply as the page gets it, held in pieces when it is large.
    // `long_members`: the result's long string members, already taken out of `reply`.
    PageReply hand_over(PageReply reply,
                        std::vector<std::pair<std::string, std::string>> long_members);

    WindowBackend& backend_;
    Dispatcher& dispatcher_;
    AssetServer assets_;
    DragTracker drags_;
    ReplyParts parts_;  // the window's thread only
};

}  // namespace tavlo
