// The peer for start-up and memory figures: a bare WebKitGTK window that serves one page on the
// same custom scheme, with nothing else: a trivial one from memory, or with --page-dir DIR the
// files of DIR (bench/app_bench.py writes one the size of the app's page there).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

const char* g_page_dir = nullptr;
GtkWidget* g_view = nullptr;

const char kPage[] =
    "<!doctype html><html><head><title>Bare</title></head>"
    "<body style=\"margin:0;background:#16181d;color:#f4f4f5\"><div>bare</div></body></html>";

const char* mime_type(const std::string& path) {
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    return "text/html";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    if (g_page_dir != nullptr) {
        // The bench's own page: no path checks beyond staying in the folder's names.
        std::string name = webkit_uri_scheme_request_get_path(request);
        if (name.find("..") != std::string::npos) name = "/index.html";
        gchar* path = g_build_filename(g_page_dir, name.c_str(), nullptr);
        gchar* data = nullptr;
        gsize size = 0;
        GError* error = nullptr;
        if (g_file_get_contents(path, &data, &size, &error)) {
            GInputStream* stream =
                g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
            webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                             mime_type(name));
            g_object_unref(stream);
        } else {
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        }
        g_free(path);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                     "text/html");
    g_object_unref(stream);
}

// Driven by WebKitWebDriver exactly as the app is (--automation), so both sides are timed alike.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    return WEBKIT_WEB_VIEW(g_view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Bare");
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                     nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // --persistent: storage in the user's data directory, as the app keeps its session.
    // --no-compositing: drawn without GL compositing, as the app draws (not the default).
    bool persistent = false;
    bool no_compositing = false;
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        persistent |= std::strcmp(argv[i], "--persistent") == 0;
        no_compositing |= std::strcmp(argv[i], "--no-compositing") == 0;
        automation |= std::strcmp(argv[i], "--automation") == 0;
        if (std::strcmp(argv[i], "--page-dir") == 0 && i + 1 < argc) g_page_dir = argv[++i];
    }
    WebKitWebContext* context = nullptr;
    if (persistent) {
        gchar* data_dir = g_build_filename(g_get_user_data_dir(), "tavlo-bare", nullptr);
        gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "tavlo-bare", nullptr);
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        g_free(data_dir);
        g_free(cache_dir);
    } else {
        context = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(context, "tavlo", on_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "tavlo");
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_view = view;
    const GdkRGBA background = {17.0 / 255.0, 18.0 / 255.0, 20.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    if (no_compositing) {
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 430, 840);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavlo://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
