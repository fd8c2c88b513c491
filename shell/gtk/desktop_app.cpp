/*
 * Starts the desktop process, runs its event loop and ends it. Start-up goes in a fixed order:
 * read the flags, wire the commands to the window backend, hand over to a sidebar that is already
 * running, build the page's policy, and only then open the display and the window. A launch that
 * is handed over thus never touches GTK. Once the loop ends, the engine is shut down and the
 * process exits without unwinding.
 */
#include "shell/gtk/desktop_app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/mcp_manager.h"
#include "shell/commands.h"
#include "shell/content_policy.h"
#include "shell/embedded_assets.h"
#include "shell/gtk/folder_chooser.h"
#include "shell/gtk/gtk_window_backend.h"
#include "shell/gtk/window_placement.h"
#include "shell/single_instance.h"
#include "shell/window_core.h"
#include "tavlo_settings.h"

namespace tavlo {
namespace {

constexpr int kExitStartupFailure = 101;

std::expected<std::string, std::string> build_content_security_policy_checked() {
    bool has_index = false;
    for (const auto& asset : embedded_assets()) has_index = has_index || asset.path == "index.html";
    if (!has_index) return std::unexpected(std::string("the embedded page has no index.html"));
    return build_content_security_policy(settings::kServiceOrigin, settings::kAuthDomain);
}

// The configuration is built on its own thread with an 8 MiB stack; start-up waits for it.
std::expected<std::string, std::string> build_content_security_policy_on_big_stack() {
    struct Job {
        // Starts out as an error, so a job that never ran cannot pass for a policy.
        std::expected<std::string, std::string> result = std::unexpected(std::string("not run"));
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            static_cast<Job*>(data)->result = build_content_security_policy_checked();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(std::string("cannot start the configuration thread: ") +
                               std::strerror(rc));
    // The thread writes into job on this stack frame, so it must be joined before the result is
    // read or the function returns.
    pthread_join(thread, nullptr);
    return job.result;
}

bool is_folder(const std::string& path) {
    // The error_code overload gives false for a missing or unreadable path instead of throwing.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

int run(int argc, char** argv) {
    WindowConfig config;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") config.automation = true;
    }

    // Static, so that the lambdas below can use it without capturing it and it outlasts every
    // callback that does.
    static GtkWindowBackend backend;
    const auto mcp = std::make_shared<McpManager>();
    ShellServices services{
        .emit = [](std::string_view event, const json& payload) { backend.emit(event, payload); },
        .set_always_on_top = [](bool pinned) { return backend.set_keep_above(pinned); },
        .always_on_top = [] { return window_pinned(); },
        .choose_folder = gtk_folder_chooser([] { return backend.window(); }),
        .mcp = mcp,
    };
    static Dispatcher dispatcher(build_registry(services));

    // Automated runs are each their own sidebar, so that tests can start as many as they need.
    static std::unique_ptr<SingleInstance> instance;
    // Three outcomes: a failed claim is only logged and start-up goes on, a launch handed over to
    // the running sidebar exits with 0, and a successful claim is stored so that it lasts as long
    // as the process.
    if (!config.automation) {
        gchar* folder = g_build_filename(g_get_user_runtime_dir(), "tavlo", nullptr);
        auto claim = SingleInstance::become_primary_or_activate(
            folder, [] { backend.post([] { backend.present(); }); });
        g_free(folder);
        if (!claim) {
            std::fprintf(stderr, "tavlo: %s; starting another sidebar\n", claim.error().c_str());
        } else if (handed_over(*claim)) {
            return 0;
        } else {
            instance = std::move(*claim);
        }
    }

    auto policy = build_content_security_policy_on_big_stack();
    if (!policy) {
        std::fprintf(stderr, "error while building the Tavlo window configuration: %s\n",
                     policy.error().c_str());
        return kExitStartupFailure;
    }
    static WindowCore core(backend, dispatcher, AssetServer(embedded_assets(), std::move(*policy)),
                           is_folder);

    // GTK is shown only the program name, so it never parses our own flags such as --automation.
    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        std::fprintf(stderr,
                     "error while running Tavlo desktop application: cannot open the display\n");
        return kExitStartupFailure;
    }
    backend.open(config, core);
    // Blocks until the main loop is quit; everything below is shutdown.
    gtk_main();
    // The engine and what it started would outlive us: end them, which also frees a run blocked
    // on them. The pool's other jobs are left to the process exit.
    mcp->shut_down();
    // _Exit skips static destructors, which worker jobs still running could otherwise collide
    // with, but it need not flush stdio either, so that is done first.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tavlo
