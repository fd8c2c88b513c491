/*
 * Answers the web view's requests for the page scheme out of WindowCore. on_scheme_request takes
 * the host and path from the URI, asks core.serve, and finishes the request with either an error
 * or a stream over the served body. register_page_scheme installs it on a web context with a plain
 * pointer to the core, so the core has to outlive the requests of that context.
 */
#include "shell/gtk/page_scheme.h"

#include <memory>
#include <string>

#include "shell/navigation_policy.h"
#include "shell/window_core.h"

namespace tavlo {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& core = *static_cast<const WindowCore*>(data);
    // A URI that does not parse still goes to the core, with an empty host. The host string
    // belongs to uri, so uri is released only after serve has returned.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served =
        core.serve({.host = host != nullptr ? host : "", .path = path != nullptr ? path : ""});
    if (uri != nullptr) g_uri_unref(uri);
    if (!served) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream reads the body in place; the bytes keep its owner alive until it is done.
    auto* owner = new std::shared_ptr<const std::string>(std::move(served->owner));
    GBytes* bytes = g_bytes_new_with_free_func(
        served->body.data(), served->body.size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference by now, so the shared_ptr in owner is deleted when the
    // last user lets go of the bytes.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // The response takes ownership of these headers, so they are not freed here.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, WindowCore& core) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &core,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tavlo
