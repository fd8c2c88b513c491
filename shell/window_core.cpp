#include "shell/window_core.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/path_text.h"
#include "shell/command_request.h"

namespace tavlo {

std::string shell_event_script(std::string_view event, const json& payload) {
    const json detail = {{"event", event}, {"payload", payload}};
    return "window.dispatchEvent(new CustomEvent(\"tavlo-shell-event\", {detail: " +
           detail.dump(-1, ' ', true, json::error_handler_t::replace) + "}));";
}

WindowCore::WindowCore(WindowBackend& backend, Dispatcher& dispatcher, AssetServer assets,
                       DragTracker::IsFolder is_folder, std::size_t reply_part_bytes)
    : backend_(backend),
      dispatcher_(dispatcher),
      assets_(std::move(assets)),
      drags_(std::move(is_folder)),
      parts_(reply_part_bytes) {}

std::expected<AssetResponse, std::string> WindowCore::serve(const AssetRequest& request) const {
    return assets_.serve(request);
}

namespace {

using LongMembers = std::vector<std::pair<std::string, std::string>>;

// Takes out of `result` its string members longer than `limit`, leaving them empty, as UTF-8
// text the way the JSON writer would make it (bytes that are not UTF-8 become U+FFFD).
LongMembers take_long_members(json& result, std::size_t limit) {
    LongMembers taken;
    if (!result.is_object()) return taken;
    for (auto& [name, value] : result.items()) {
        if (!value.is_string() || value.get_ref<const std::string&>().size() <= limit) continue;
        auto& text = value.get_ref<std::string&>();
        const bool ascii =
            std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        taken.emplace_back(name, ascii ? std::move(text) : lossy_utf8(text));
        value = "";
    }
    return taken;
}

}  // namespace

void WindowCore::handle_command(std::string_view message, DeliverReply deliver) {
    auto request = parse_command_request(message);
    if (request && request->command == kReplyPartCommand) {
        take_reply_part(request->args, std::move(deliver));
        return;
    }
    // Runs on the worker that did the command, or right here for a refusal. The JSON text is
    // written there too, so the window's thread only hands it over. A long string member of the
    // result (an attachment's Base64) is not written as JSON at all: the page takes it as text,
    // in pieces, and sets it into the rest.
    auto finish = [this, deliver = std::move(deliver)](CommandResult result) {
        auto reply = std::make_shared<PageReply>();
        auto long_members = std::make_shared<LongMembers>();
        if (result) {
            *long_members = take_long_members(*result, parts_.part_bytes());
            reply->kind = PageReply::Kind::kJson;
            reply->text = result->dump(-1, ' ', false, json::error_handler_t::replace);
        } else {
            reply->kind = PageReply::Kind::kError;
            reply->text = std::move(result.error());
        }
        backend_.post([this, deliver, reply, long_members] {
            deliver(hand_over(std::move(*reply), std::move(*long_members)));
        });
    };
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

PageReply WindowCore::hand_over(PageReply reply,
                                std::vector<std::pair<std::string, std::string>> long_members) {
    if (!long_members.empty()) {
        json members = json::array();
        for (auto& [name, text] : long_members) {
            const auto held = parts_.hold(std::move(text));
            members.push_back({{"name", name}, {"id", held.id}, {"count", held.count}});
        }
        return {PageReply::Kind::kParts,
                R"({"members":)" + members.dump() + R"(,"rest":)" + reply.text + "}"};
    }
    if (reply.kind == PageReply::Kind::kJson && reply.text.size() > parts_.part_bytes()) {
        const auto held = parts_.hold(std::move(reply.text));
        return {PageReply::Kind::kParts, json{{"id", held.id}, {"count", held.count}}.dump()};
    }
    return reply;
}

void WindowCore::take_reply_part(const json& args, DeliverReply deliver) {
    const auto number = [&](const char* key) -> std::optional<uint64_t> {
        const auto it = args.find(key);
        if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<uint64_t>();
    };
    const auto id = number("id");
    const auto index = number("index");
    backend_.post([this, id, index, deliver = std::move(deliver)] {
        if (!id || !index) {
            deliver({PageReply::Kind::kError, "reply_part needs a whole `id` and `index`"});
            return;
        }
        auto piece = parts_.take(*id, *index);
        if (piece)
            deliver({PageReply::Kind::kText, std::move(*piece)});
        else
            deliver({PageReply::Kind::kError, std::move(piece.error())});
    });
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
