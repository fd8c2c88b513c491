// The peer for start-up and memory figures: a bare WebKitGTK window that serves one trivial
// page from memory on the same custom scheme, with nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

const char kPage[] =
    "<!doctype html><html><head><title>Bare</title></head>"
    "<body style=\"margin:0;background:#16181d;color:#f4f4f5\"><div>bare</div></body></html>";

void on_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // --persistent: storage in the user's data directory, as the app keeps its session.
    // --no-compositing: drawn without GL compositing, as the app draws (not the default).
    bool persistent = false;
    bool no_compositing = false;
    for (int i = 1; i < argc; ++i) {
        persistent |= std::strcmp(argv[i], "--persistent") == 0;
        no_compositing |= std::strcmp(argv[i], "--no-compositing") == 0;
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
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tavlo");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    const GdkRGBA background = {17.0 / 255.0, 18.0 / 255.0, 20.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    if (no_compositing) {
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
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
