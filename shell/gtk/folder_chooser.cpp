/*
 * Lets a worker thread ask the user for a folder and sleep until the dialog is answered. The
 * returned function sends show to the default main context and waits on a future; on_response
 * fills the matching promise. The response arrives through the main loop, so a call made on that
 * loop's own thread would block it and never return.
 */
#include "shell/gtk/folder_chooser.h"

#include <future>
#include <memory>
#include <utility>

namespace tavlo {
namespace {

using Answer = std::expected<std::optional<std::string>, std::string>;

struct Request {
    std::promise<Answer> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes over the Request the caller allocated, so it is freed on return.
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    // Stays empty on cancel or when the choice has no local filename; that is a successful answer
    // without a folder, not an error.
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    request->answer.set_value(std::move(chosen));
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
}

// On the window's thread.
void show(Request* request, GtkWindow* parent) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Choose a sample folder", parent,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    // Sample packs live under the home folder; GTK would otherwise open on "Recent", which
    // lists files and leaves a typed folder path unselectable.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

FolderChooser gtk_folder_chooser(std::function<GtkWindow*()> parent) {
    return [parent = std::move(parent)]() -> Answer {
        auto* request = new Request;
        std::future<Answer> answer = request->answer.get_future();
        // Capturing parent by reference works because the calling thread stays in answer.get()
        // until the dialog is answered.
        auto* work = new std::function<void()>([request, &parent] { show(request, parent()); });
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return answer.get();
    };
}

}  // namespace tavlo
