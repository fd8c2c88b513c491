#include "shell/gtk/gtk_window_backend.h"

#include <malloc.h>

#include <string>
#include <vector>

#include "shell/gtk/automation.h"
#include "shell/gtk/context_menu.h"
#include "shell/gtk/file_drags.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/script_bridge.h"
#include "shell/gtk/window_events.h"
#include "shell/gtk/window_placement.h"
#include "shell/navigation_policy.h"
#include "shell/window_core.h"

namespace tavlo {
namespace {

constexpr int kStartWidth = 430;
constexpr int kStartHeight = 840;
constexpr int kMinWidth = 360;
constexpr int kMinHeight = 560;

using Boxed = std::function<void()>;

gboolean run_boxed(gpointer data) {
    (*static_cast<Boxed*>(data))();
    return G_SOURCE_REMOVE;
}

void free_boxed(gpointer data) { delete static_cast<Boxed*>(data); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    const char* uri = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    }
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (decide_navigation(uri != nullptr ? uri : "", new_window) == Navigation::kStay) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

struct ContextMenuData {
    bool automation;
    GtkWindowBackend* backend;
};

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
    const auto& [automation, backend] = *static_cast<ContextMenuData*>(data);
    // Automated sessions hear what was offered and what was kept: WebDriver cannot read a native
    // menu.
    const std::vector<std::string> offered =
        automation ? context_menu_action_names(menu) : std::vector<std::string>();
    const bool any = filter_context_menu(menu, automation);
    if (automation)
        backend->emit("context-menu",
                      {{"offered", offered}, {"kept", context_menu_action_names(menu)}});
    return any ? FALSE : TRUE;  // TRUE: nothing is left to show
}

// Start-up (GTK, the web view, the configuration) frees much of the heap it grew, and glibc
// keeps those pages mapped; once the page is up, hand them back instead of holding them for
// the life of the sidebar.
//
// From then on every turn passes replies and saved chats of several hundred KiB through here.
// glibc raises its mmap threshold each time such a block is freed, after which they come from
// the heap and their pages stay with the process (about 15 MiB over 50 render turns); a fixed
// threshold keeps them mapped apart and hands them back on free. Set only now: start-up
// allocates many large blocks briefly and is quicker with the threshold it raises.
void on_first_load_finished(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_finished),
                                         nullptr);
    g_idle_add(
        [](gpointer) -> gboolean {
            malloc_trim(0);
            mallopt(M_MMAP_THRESHOLD, 128 * 1024);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

WebKitWebContext* make_web_context() {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "tavlo", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "tavlo", nullptr);
    // Storage (and with it the signed-in session) persists in the user's data directory.
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    return context;
}

}  // namespace

void GtkWindowBackend::post(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed, new Boxed(std::move(fn)),
                               free_boxed);
}

void GtkWindowBackend::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_boxed,
                       new Boxed(std::move(fn)), free_boxed);
}

void GtkWindowBackend::emit(std::string_view event, const json& payload) {
    post([this, script = shell_event_script(event, payload)] {
        if (view_ == nullptr) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

std::expected<void, std::string> GtkWindowBackend::set_keep_above(bool pinned) {
    if (window_ == nullptr) return std::unexpected(std::string("the window is not open"));
    gtk_window_set_keep_above(GTK_WINDOW(window_), pinned ? TRUE : FALSE);
    remember_window_pinned(GTK_WINDOW(window_), pinned);
    return {};
}

void GtkWindowBackend::present() {
    if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}

void GtkWindowBackend::open(const WindowConfig& config, WindowCore& core) {
    WebKitWebContext* context = make_web_context();
    register_page_scheme(context, core);
    if (config.automation) allow_automation(context, &view_);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    register_script_bridge(content, core);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    const GdkRGBA background = {17.0 / 255.0, 18.0 / 255.0, 20.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    // A small, mostly still page beside a DAW that wants the GPU: drawing it without GL
    // compositing saves about 60 MiB and paints the first frame sooner.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, config.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    restore_window_placement(GTK_WINDOW(window_),
                             {kStartWidth, kStartHeight, kMinWidth, kMinHeight});
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window, window.background { background-color: #111214; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_first_load_finished), nullptr);
    g_signal_connect_data(
        view_, "context-menu", G_CALLBACK(on_context_menu),
        new ContextMenuData{config.automation, this},
        [](gpointer data, GClosure*) { delete static_cast<ContextMenuData*>(data); },
        GConnectFlags{});
    connect_file_drags(view_, core);
    g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    watch_window_focus(window_, [&core] { core.window_focused(); });

    const std::string start(kStartUri);
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

}  // namespace tavlo
