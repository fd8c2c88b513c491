#include "shell/gtk/desktop_app.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mcp_manager.h"
#include "shell/commands.h"
#include "shell/content_policy.h"
#include "shell/embedded_assets.h"
#include "shell/gtk/context_menu.h"
#include "shell/gtk/folder_chooser.h"
#include "shell/gtk/window_events.h"
#include "shell/gtk/window_placement.h"
#include "shell/single_instance.h"
#include "tavlo_settings.h"

namespace tavlo {
namespace {

constexpr int kExitStartupFailure = 101;
constexpr int kStartWidth = 430;
constexpr int kStartHeight = 840;
constexpr int kMinWidth = 360;
constexpr int kMinHeight = 560;
constexpr const char* kScheme = "tavlo";
constexpr const char* kStartUri = "tavlo://app/index.html";

struct WindowConfig {
    std::string label = "main";
    std::string title = "Tavlo";
    std::string content_security_policy;
};

enum class DragState {
    kIdle,
    kAwaitingPaths,  // over the window, its text/uri-list not read yet
    kOver,           // drag-enter reported
};

struct DesktopApp {
    WindowConfig config;
    bool automation = false;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<Dispatcher> dispatcher;
    // The drag over the window, if any.
    DragState drag_state = DragState::kIdle;
    guint drag_leave_timer = 0;
    std::vector<std::string> drag_paths;
};

DesktopApp* g_app = nullptr;

// ---- main-thread hops -------------------------------------------------------------------

template <typename F>
void on_main_thread(F&& fn) {
    auto* boxed = new std::function<void()>(std::forward<F>(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void emit_to_page(std::string_view event, const json& payload) {
    const json detail = {{"event", event}, {"payload", payload}};
    std::string script = "window.dispatchEvent(new CustomEvent(\"tavlo-shell-event\", {detail: " +
                         detail.dump(-1, ' ', true, json::error_handler_t::replace) + "}));";
    on_main_thread([script = std::move(script)] {
        if (g_app == nullptr || g_app->view == nullptr) return;
        webkit_web_view_evaluate_javascript(g_app->view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

// ---- page assets ------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) path = "index.html";
    for (const auto& asset : embedded_assets()) {
        if (asset.path != path) continue;
        GInputStream* stream = g_memory_input_stream_new_from_data(
            asset.data, static_cast<gssize>(asset.size), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.size));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, std::string(asset.mime_type).c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    g_app->config.content_security_policy.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page asset %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// ---- commands from the page -------------------------------------------------------------

// A success reply carries the result as JSON text in this one member: the text is built on
// the worker and only copied here, and the page parses it. Converting a large result into
// script values here would hold the window's thread for as long as a multi-MiB parse takes.
constexpr const char* kReplyJsonMember = "tavloReplyJson";

struct PendingReply {
    JSCContext* context;
    WebKitScriptMessageReply* reply;
    // Exactly one of these is set.
    std::optional<std::string> json_text;
    std::string error;
};

void return_reply(PendingReply& pending) {
    if (pending.json_text) {
        // From bytes, not from a C string: the C-string form decodes a byte at a time and takes
        // longer than the JSON parse it replaces; this one takes the ASCII fast path.
        auto* owned = new std::string(std::move(*pending.json_text));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(),
            [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
        JSCValue* text = jsc_value_new_string_from_bytes(pending.context, bytes);
        g_bytes_unref(bytes);
        JSCValue* value = jsc_value_new_object(pending.context, nullptr, nullptr);
        jsc_value_object_set_property(value, kReplyJsonMember, text);
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
        g_object_unref(text);
    } else {
        webkit_script_message_reply_return_error_message(pending.reply, pending.error.c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    // Runs on the worker that did the command (or right here for a refusal).
    auto finish = [context, reply](CommandResult result) {
        auto pending =
            std::make_shared<PendingReply>(PendingReply{.context = context, .reply = reply});
        if (result) {
            pending->json_text = result->dump(-1, ' ', false, json::error_handler_t::replace);
        } else {
            pending->error = std::move(result.error());
        }
        on_main_thread([pending] { return_reply(*pending); });
    };
    gchar* text = jsc_value_to_json(message, 0);
    json request = json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
        finish(std::unexpected(std::string("invalid command message: expected {command, args}")));
        return TRUE;
    }
    const json args =
        request.contains("args") && !request["args"].is_null() ? request["args"] : json::object();
    try {
        g_app->dispatcher->dispatch(request["command"].get<std::string>(), args, finish);
    } catch (const std::exception& e) {
        // Nothing may leave a signal handler: the page gets the failure as its rejection.
        finish(std::unexpected(std::string("the command could not be dispatched: ") + e.what()));
    }
    return TRUE;
}

// ---- file drags -------------------------------------------------------------------------

// `folders`: the paths that are folders, which the page may take as sample folders.
json drag_payload() {
    json folders = json::array();
    for (const auto& path : g_app->drag_paths) {
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) folders.push_back(path);
    }
    return {{"paths", g_app->drag_paths}, {"folders", std::move(folders)}};
}

void cancel_drag_leave() {
    if (g_app->drag_leave_timer != 0) {
        g_source_remove(g_app->drag_leave_timer);
        g_app->drag_leave_timer = 0;
    }
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

void report_drag_enter() {
    g_app->drag_state = DragState::kOver;
    emit_to_page("drag-enter", drag_payload());
}

// The paths are not read here: WebKit's own drop target fetches every target it supports on
// the first motion, text/uri-list included, and drag-data-received shows us that answer too.
// A second request of ours would be counted by WebKit as one of its own answers.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer) {
    cancel_drag_leave();
    if (g_app->drag_state == DragState::kIdle) {
        g_app->drag_paths.clear();
        // drag-enter carries the paths, so a file drag waits for its list.
        if (g_list_find(gdk_drag_context_list_targets(context), uri_list_atom()) != nullptr) {
            g_app->drag_state = DragState::kAwaitingPaths;
        } else {
            report_drag_enter();
        }
    }
    return FALSE;  // WebKit answers the drag (its status reply) and the page gets its DOM events
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer) {
    if (g_app->drag_state == DragState::kIdle) return;  // a late answer to a drag that has left
    if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
    g_app->drag_paths.clear();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri != nullptr; ++uri) {
            // Only local files have paths; other URIs in the list are not files to attach.
            if (gchar* filename = g_filename_from_uri(*uri, nullptr, nullptr)) {
                g_app->drag_paths.emplace_back(filename);
                g_free(filename);
            }
        }
        g_strfreev(uris);
    }
    if (g_app->drag_state == DragState::kAwaitingPaths) report_drag_enter();
}

// GTK sends drag-leave right before drag-drop; a real leave is only known once no drop follows.
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
    cancel_drag_leave();
    g_app->drag_leave_timer = g_timeout_add(
        50,
        [](gpointer) -> gboolean {
            g_app->drag_leave_timer = 0;
            const bool reported = g_app->drag_state == DragState::kOver;
            g_app->drag_state = DragState::kIdle;
            if (reported) emit_to_page("drag-leave", drag_payload());
            g_app->drag_paths.clear();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

// WebKit finishes the drop (and the page gets its DOM drop); a file URL it would open instead
// is refused by the navigation policy below.
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
    cancel_drag_leave();
    g_app->drag_state = DragState::kIdle;
    emit_to_page("drag-drop", drag_payload());
    g_app->drag_paths.clear();
    return FALSE;
}

// ---- navigation -------------------------------------------------------------------------

// The page never navigates away from its own scheme (a stray file drop or link would replace
// the sidebar); external links go through open_external_url instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(nav));
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr && (g_str_has_prefix(uri, "tavlo:") || g_str_equal(uri, "about:blank")))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ---- context menu -----------------------------------------------------------------------

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    // Automated sessions hear what was offered and what was kept: WebDriver cannot read a native
    // menu.
    const std::vector<std::string> offered =
        g_app->automation ? context_menu_action_names(menu) : std::vector<std::string>();
    const bool any = filter_context_menu(menu, g_app->automation);
    if (g_app->automation)
        emit_to_page("context-menu",
                     {{"offered", offered}, {"kept", context_menu_action_names(menu)}});
    return any ? FALSE : TRUE;  // TRUE: nothing is left to show
}

// ---- memory after start-up --------------------------------------------------------------

// Start-up (GTK, the web view, the configuration) frees much of the heap it grew, and glibc
// keeps those pages mapped; once the page is up, hand them back instead of holding them for
// the life of the sidebar.
void on_first_load_finished(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_finished),
                                         nullptr);
    g_idle_add(
        [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

// ---- automation (WebDriver) -------------------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    return g_app->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tavlo");
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                     nullptr);
}

// ---- start-up ---------------------------------------------------------------------------

std::expected<WindowConfig, std::string> build_window_config() {
    WindowConfig config;
    config.content_security_policy =
        build_content_security_policy(settings::kServiceOrigin, settings::kAuthDomain);
    bool has_index = false;
    for (const auto& asset : embedded_assets()) has_index = has_index || asset.path == "index.html";
    if (!has_index) return std::unexpected(std::string("the embedded page has no index.html"));
    return config;
}

// The configuration is built on its own thread with an 8 MiB stack; start-up waits for it.
std::expected<WindowConfig, std::string> build_window_config_on_big_stack() {
    struct Job {
        std::expected<WindowConfig, std::string> result = std::unexpected(std::string("not run"));
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            static_cast<Job*>(data)->result = build_window_config();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(std::string("cannot start the configuration thread: ") +
                               std::strerror(rc));
    pthread_join(thread, nullptr);
    return job.result;
}

WebKitWebContext* make_web_context(bool automation) {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "tavlo", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "tavlo", nullptr);
    // Storage (and with it the signed-in session) persists in the user's data directory.
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    return context;
}

void build_window(DesktopApp& app) {
    WebKitWebContext* context = make_web_context(app.automation);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavlo",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tavlo",
                     G_CALLBACK(on_script_message), nullptr);

    app.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", app.automation ? TRUE : FALSE, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    const GdkRGBA background = {17.0 / 255.0, 18.0 / 255.0, 20.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(app.view, &background);
    WebKitSettings* web_settings = webkit_web_view_get_settings(app.view);
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    // A small, mostly still page beside a DAW that wants the GPU: drawing it without GL
    // compositing saves about 60 MiB and paints the first frame sooner.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(app.window, app.config.label.c_str());
    gtk_window_set_role(GTK_WINDOW(app.window), app.config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(app.window), app.config.title.c_str());
    restore_window_placement(GTK_WINDOW(app.window),
                             {kStartWidth, kStartHeight, kMinWidth, kMinHeight});
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(app.window), TRUE);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window, window.background { background-color: #111214; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
    g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(app.view, "load-changed", G_CALLBACK(on_first_load_finished), nullptr);
    g_signal_connect(app.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(app.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(app.view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
    g_signal_connect(app.view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(app.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect_swapped(app.view, "close", G_CALLBACK(gtk_widget_destroy), app.window);
    g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    watch_window_focus(app.window, [] { emit_to_page("window-focus", json::object()); });

    webkit_web_view_load_uri(app.view, kStartUri);
    gtk_widget_show_all(app.window);
    gtk_window_present(GTK_WINDOW(app.window));
}

}  // namespace

int run(int argc, char** argv) {
    static DesktopApp app;
    g_app = &app;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") app.automation = true;
    }

    const auto mcp = std::make_shared<McpManager>();
    ShellServices services{
        .emit = emit_to_page,
        .set_always_on_top = [](bool pinned) -> std::expected<void, std::string> {
            if (g_app->window == nullptr)
                return std::unexpected(std::string("the window is not open"));
            gtk_window_set_keep_above(GTK_WINDOW(g_app->window), pinned ? TRUE : FALSE);
            remember_window_pinned(GTK_WINDOW(g_app->window), pinned);
            return {};
        },
        .always_on_top = [] { return window_pinned(); },
        .choose_folder = gtk_folder_chooser([]() -> GtkWindow* {
            return g_app->window != nullptr ? GTK_WINDOW(g_app->window) : nullptr;
        }),
        .mcp = mcp,
    };
    app.dispatcher = std::make_unique<Dispatcher>(build_registry(services));

    // Automated runs are each their own sidebar, so that tests can start as many as they need.
    static std::unique_ptr<SingleInstance> instance;
    if (!app.automation) {
        gchar* folder = g_build_filename(g_get_user_runtime_dir(), "tavlo", nullptr);
        auto claim = SingleInstance::become_primary_or_activate(folder, [] {
            on_main_thread([] {
                if (g_app->window != nullptr) gtk_window_present(GTK_WINDOW(g_app->window));
            });
        });
        g_free(folder);
        if (!claim) {
            std::fprintf(stderr, "tavlo: %s; starting another sidebar\n", claim.error().c_str());
        } else if (handed_over(*claim)) {
            return 0;
        } else {
            instance = std::move(*claim);
        }
    }

    auto config = build_window_config_on_big_stack();
    if (!config) {
        std::fprintf(stderr, "error while building the Tavlo window configuration: %s\n",
                     config.error().c_str());
        return kExitStartupFailure;
    }
    app.config = std::move(*config);

    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        std::fprintf(stderr,
                     "error while running Tavlo desktop application: cannot open the display\n");
        return kExitStartupFailure;
    }
    build_window(app);
    gtk_main();
    // The engine and what it started would outlive us: end them, which also frees a run blocked
    // on them. The pool's other jobs are left to the process exit.
    mcp->shut_down();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tavlo
