// How the Linux window ends: every way to end closes the window (an open
// dialog is cancelled first, and the close button may ask first; the page's
// own alert, confirm or prompt is dismissed as the close begins). The
// window is hidden at once and the page unloaded, so that its pagehide and
// unload handlers run and what they store reaches WebKit's network process;
// then the window goes, and end_web_session() lets go of the web context
// and waits for the network process, which writes the page's web data as it
// ends. The web processes, which a service worker may keep running, hold
// nothing of the page by then and are ended.
#include <glib-unix.h>

#include <csignal>

#include "gtk_window.hpp"
#include "webkit_helpers.hpp"

namespace tivax::platform::gtk {
namespace {

constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};

// How long the page may take to unload before the window goes regardless.
constexpr guint page_unload_limit_ms = 500;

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
    copies_.reset();
    forget_length_function();
    forget_script_dialog();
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
    return helpers.end(deadline, page_unloaded_);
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
    if (closed_ || leaving_page_) return;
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
    if (self->leaving_page_) return TRUE;
    if (self->settings_.confirm_close) {
        GtkWidget* ask = gtk_message_dialog_new(GTK_WINDOW(self->window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                GTK_BUTTONS_OK_CANCEL, "Close %s?", self->settings_.title.c_str());
        const int response = gtk_dialog_run(GTK_DIALOG(ask));
        gtk_widget_destroy(ask);
        if (response != GTK_RESPONSE_OK) return TRUE;
    }
    if (self->view_ == nullptr) return FALSE;
    self->leave_page();
    return TRUE;
}

// The window closes: hidden at once, it goes once the blank page has taken
// the page's place, or when unloading takes too long. Nothing else is
// loaded meanwhile, and a picker asked for now answers as cancelled.
void GtkWebWindow::leave_page() {
    leaving_page_ = true;
    close_requested_ = true;
    remove_sources({&retry_source_, &reload_source_, &slow_source_, &watch_source_});
    gtk_widget_hide(window_);
    // A page waiting on its alert, confirm or prompt runs nothing else, its
    // unload handlers included: the dialog is answered as dismissed first.
    if (script_dialog_ != nullptr) webkit_script_dialog_close(script_dialog_);
    forget_script_dialog();
    unload_source_ = g_timeout_add(page_unload_limit_ms, on_page_unload_late, this);
    webkit_web_view_load_uri(view_, blank_page);
}

void GtkWebWindow::page_left(bool unloaded) {
    if (closed_) return;
    page_unloaded_ = unloaded;
    gtk_widget_destroy(window_);
}

gboolean GtkWebWindow::on_page_unload_late(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->unload_source_ = 0;
    self->page_left(false);
    return G_SOURCE_REMOVE;
}

// A page's beforeunload question would stop the close; it is answered
// "leave" as the user already did by closing, and nothing else is shown
// then. Before the close, WebKit shows the dialog; it is kept so that a
// close can dismiss it (closing a dialog already answered does nothing).
gboolean GtkWebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!self->leaving_page_) {
        self->forget_script_dialog();
        self->script_dialog_ = webkit_script_dialog_ref(dialog);
        return FALSE;
    }
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    }
    return TRUE;
}

void GtkWebWindow::forget_script_dialog() {
    if (script_dialog_ != nullptr) webkit_script_dialog_unref(script_dialog_);
    script_dialog_ = nullptr;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->closed_ = true;
    remove_sources({&self->retry_source_, &self->reload_source_, &self->slow_source_, &self->watch_source_,
                    &self->unload_source_});
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(self->queue_->mutex);
        self->queue_->closed = true;
        dropped.swap(self->queue_->tasks);
    }
    dropped.clear();
    self->replies_->close();
    // The content manager and the context may outlive this object inside WebKit.
    if (self->content_ != nullptr) g_signal_handlers_disconnect_by_data(self->content_, self);
    if (self->context_ != nullptr) g_signal_handlers_disconnect_by_data(self->context_, self);
    self->view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace tivax::platform::gtk
