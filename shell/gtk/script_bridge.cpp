#include "shell/gtk/script_bridge.h"

#include <string>

#include "shell/window_core.h"

namespace tavlo {
namespace {

// A success reply carries the result as JSON text in this one member, and the page parses it.
// Converting a large result into script values here would hold the window's thread for as
// long as a multi-MiB parse takes.
constexpr const char* kReplyJsonMember = "tavloReplyJson";
// A held reply: {"id", "count"} as JSON text, for the page to take its pieces.
constexpr const char* kReplyPartsMember = "tavloReplyParts";

// From bytes, not from a C string: the C-string form decodes a byte at a time and takes longer
// than the JSON parse it replaces; this one takes the ASCII fast path.
JSCValue* string_value(JSCContext* context, std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned);
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

void return_reply(JSCContext* context, WebKitScriptMessageReply* reply, PageReply answer) {
    if (answer.kind == PageReply::Kind::kError) {
        webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
        return;
    }
    JSCValue* text = string_value(context, std::move(answer.text));
    if (answer.kind == PageReply::Kind::kText) {
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
        return;
    }
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(
        value, answer.kind == PageReply::Kind::kParts ? kReplyPartsMember : kReplyJsonMember, text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_object_unref(text);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto& core = *static_cast<WindowCore*>(data);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    gchar* text = jsc_value_to_json(message, 0);
    const std::string message_text = text != nullptr ? text : "";
    g_free(text);
    core.handle_command(message_text, [context, reply](PageReply answer) {
        return_reply(context, reply, std::move(answer));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    return TRUE;
}

}  // namespace

void register_script_bridge(WebKitUserContentManager* content, WindowCore& core) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavlo",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tavlo",
                     G_CALLBACK(on_script_message), &core);
}

}  // namespace tavlo
