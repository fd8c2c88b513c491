#include "shell/window_core.h"

#include <memory>
#include <utility>

#include "shell/command_request.h"

namespace tavlo {

std::string shell_event_script(std::string_view event, const json& payload) {
    const json detail = {{"event", event}, {"payload", payload}};
    return "window.dispatchEvent(new CustomEvent(\"tavlo-shell-event\", {detail: " +
           detail.dump(-1, ' ', true, json::error_handler_t::replace) + "}));";
}

WindowCore::WindowCore(WindowBackend& backend, Dispatcher& dispatcher, AssetServer assets,
                       DragTracker::IsFolder is_folder)
    : backend_(backend),
      dispatcher_(dispatcher),
      assets_(std::move(assets)),
      drags_(std::move(is_folder)) {}

std::expected<AssetResponse, std::string> WindowCore::serve(const AssetRequest& request) const {
    return assets_.serve(request);
}

void WindowCore::handle_command(std::string_view message, DeliverReply deliver) {
    // Runs on the worker that did the command, or right here for a refusal. The JSON text is
    // written there too, so the window's thread only hands it over.
    auto finish = [this, deliver = std::move(deliver)](CommandResult result) {
        auto reply = std::make_shared<PageReply>();
        if (result) {
            reply->kind = PageReply::Kind::kJson;
            reply->text = result->dump(-1, ' ', false, json::error_handler_t::replace);
        } else {
            reply->kind = PageReply::Kind::kError;
            reply->text = std::move(result.error());
        }
        backend_.post([deliver, reply] { deliver(std::move(*reply)); });
    };
    auto request = parse_command_request(message);
    if (!request) {
        finish(std::unexpected(std::move(request.error().message)));
        return;
    }
    try {
        dispatcher_.dispatch(request->command, request->args, finish);
    } catch (const std::exception& e) {
        // Nothing may leave the backend's message handler: the page gets it as its rejection.
        finish(std::unexpected(std::string("the command could not be dispatched: ") + e.what()));
    }
}

void WindowCore::emit(const std::optional<PageEvent>& event) {
    if (event) backend_.emit(event->event, event->payload);
}

void WindowCore::drag_motion(bool offers_paths) { emit(drags_.motion(offers_paths)); }

void WindowCore::drag_paths(std::vector<std::string> paths) {
    emit(drags_.paths_received(std::move(paths)));
}

void WindowCore::drag_leave() {
    const uint64_t ticket = drags_.leave();
    backend_.post_after(DragTracker::kLeaveSettle,
                        [this, ticket] { emit(drags_.leave_settled(ticket)); });
}

void WindowCore::drag_drop() { emit(drags_.drop()); }

void WindowCore::window_focused() { backend_.emit("window-focus", json::object()); }

}  // namespace tavlo
