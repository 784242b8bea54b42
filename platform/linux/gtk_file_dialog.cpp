// The file and folder picker of the Linux window: one at a time, modal to
// the window, and cancelled by an ending (gtk_ending.cpp).
#include <stdexcept>

#include "dialog_guard.hpp"
#include "gtk_window.hpp"

namespace tivax::platform::gtk {

std::optional<std::vector<std::string>> GtkWebWindow::open_dialog(DialogKind kind) {
    if (closed_) throw std::runtime_error("The window is closed");
    DialogGuard one_at_a_time(dialog_open_);
    if (close_requested_) return std::nullopt;  // as if cancelled at once

    const bool folder = kind == DialogKind::choose_folder;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        folder ? "Choose a folder" : "Choose a file", GTK_WINDOW(window_),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // Held so that the dialog can be finished even if closing the main
    // window destroyed it first.
    std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> held(GTK_WIDGET(g_object_ref(dialog)), [](GtkWidget* widget) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    });
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    // Escape and the window's close button answer DELETE_EVENT, and an
    // ending answers CANCEL: every answer but accept is a cancel. The
    // ending closes the window once the picker's call has its answer: the
    // close is queued behind it, since the answer goes to the page only
    // when this returns, and the page must have it before it is unloaded.
    dialog_ = dialog;
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    dialog_ = nullptr;
    if (close_requested_) {
        post([this] {
            if (!closed_) gtk_window_close(GTK_WINDOW(window_));
        });
        return std::nullopt;
    }
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;

    std::vector<std::string> chosen;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item != nullptr; item = item->next) {
        gchar* text = g_filename_to_utf8(static_cast<const gchar*>(item->data), -1, nullptr, nullptr, nullptr);
        if (text == nullptr) {
            g_slist_free_full(names, g_free);
            throw std::runtime_error("The chosen path cannot be shown as UTF-8 text");
        }
        chosen.emplace_back(text);
        g_free(text);
    }
    g_slist_free_full(names, g_free);
    return chosen;
}

}  // namespace tivax::platform::gtk
