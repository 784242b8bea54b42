// How the Linux window ends: every way to end closes the window (an open
// dialog is cancelled first, and the close button may ask first); then
// end_web_session() lets go of the web context and waits for WebKit's
// network process, which writes the page's web data as it ends.
#include <glib-unix.h>

#include <csignal>

#include "gtk_window.hpp"
#include "webkit_helpers.hpp"

namespace tivax::platform::gtk {
namespace {

constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};

// The window that the end signals close; UI thread only.
GtkWebWindow* signal_target = nullptr;

}  // namespace

// Logging out, kill and Ctrl+C close the window the way its close button
// does. The signals stay watched for the rest of the process: were their
// sources removed, GLib would give them back their default action, and a
// signal repeated while the program ends would kill it there.
void GtkWebWindow::watch_end_signals() {
    static const bool watching = [] {
        for (int number : end_signals) g_unix_signal_add(number, on_end_signal, nullptr);
        return true;
    }();
    (void)watching;
    signal_target = this;
}

GtkWebWindow::~GtkWebWindow() {
    forget_length_function();
    signal_target = nullptr;
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    if (!closed_) gtk_widget_destroy(window_);
    g_object_unref(window_);
    release_web_session();
}

// Destroying the window took the web view with it, which closes its page
// in the web process. Releasing the context and its data manager, the
// last references to the network session, lets WebKit end its network
// process, which writes local storage and cookies to disk as it ends.
bool GtkWebWindow::end_web_session(std::chrono::steady_clock::time_point deadline) {
    if (!closed_) gtk_widget_destroy(window_);
    WebKitHelpers helpers;
    release_web_session();
    return helpers.end(deadline);
}

void GtkWebWindow::release_web_session() {
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
    content_ = nullptr;
    context_ = nullptr;
}

// The end signals, and the close button while a dialog holds the grab:
// an open dialog is cancelled first (its grab would swallow the close),
// then the window closes as by its close button. A repeated request
// finds the window closing and changes nothing.
void GtkWebWindow::request_close() {
    if (closed_) return;
    close_requested_ = true;
    if (dialog_ != nullptr) {
        gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
    } else {
        gtk_window_close(GTK_WINDOW(window_));
    }
}

gboolean GtkWebWindow::on_end_signal(gpointer) {
    if (signal_target != nullptr) signal_target->request_close();
    return G_SOURCE_CONTINUE;
}

void GtkWebWindow::on_gdk_event(GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event->type == GDK_DELETE && self->dialog_ != nullptr && !self->closed_ &&
        event->any.window == gtk_widget_get_window(self->window_)) {
        self->request_close();
        return;
    }
    gtk_main_do_event(event);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!self->settings_.confirm_close) return FALSE;
    GtkWidget* ask = gtk_message_dialog_new(GTK_WINDOW(self->window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_OK_CANCEL, "Close %s?", self->settings_.title.c_str());
    const int response = gtk_dialog_run(GTK_DIALOG(ask));
    gtk_widget_destroy(ask);
    return response == GTK_RESPONSE_OK ? FALSE : TRUE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->closed_ = true;
    for (guint* source : {&self->retry_source_, &self->reload_source_, &self->slow_source_, &self->watch_source_}) {
        if (*source != 0) g_source_remove(*source);
        *source = 0;
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(self->queue_->mutex);
        self->queue_->closed = true;
        dropped.swap(self->queue_->tasks);
    }
    dropped.clear();
    self->replies_->close();
    // The content manager may outlive this object inside WebKit.
    if (self->content_ != nullptr) g_signal_handlers_disconnect_by_data(self->content_, self);
    self->view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace tivax::platform::gtk
