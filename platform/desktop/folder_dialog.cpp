/*
 * Shows a modal folder chooser and returns at once; the answer arrives later through the response
 * signal, which passes the path or nullopt to a heap copy of the caller's callback.
 */
#include "platform/desktop/folder_dialog.h"

namespace quillmat::platform {

void pick_folder(GtkWindow* parent, const std::string& title,
                 std::function<void(std::optional<std::filesystem::path>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* callback = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* cb = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                // A null name, for a choice with no local path, leaves nullopt, just like a
                // cancel.
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    chosen = std::filesystem::path(name);
                    g_free(name);
                }
            }
            (*cb)(std::move(chosen));
            // Drops the reference taken at creation, after the callback has run. Once the dialog
            // is finalised its handler goes too, and the closure's notifier deletes the callback.
            g_object_unref(d);
        }),
        callback,
        +[](gpointer data, GClosure*) {
            delete static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
        },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quillmat::platform
