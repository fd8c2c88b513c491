/*
 * Lets a WebDriver session take over the window's existing view instead of opening a new one. When
 * automation starts, the session is given the application's name and version and a handler that
 * answers its request for a view.
 */
#include "shell/gtk/automation.h"

namespace tavlo {
namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    // The signal data is the address of the view pointer, read only now, so the view may be
    // created after allow_automation was called.
    return *static_cast<WebKitWebView* const*>(data);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tavlo");
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* context, WebKitWebView* const* view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                     const_cast<WebKitWebView**>(view));
}

}  // namespace tavlo
