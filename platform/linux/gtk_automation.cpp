// WebKitWebDriver's session with the Linux window, in automation builds only
// (TIVAX_AUTOMATION; this file is not compiled into any other build).
//
// Implemented: automation allowed on the window's web context; the session
// answered with the program's name and version, so the driver can match a
// test's browserName and browserVersion; the window's one web view, made as
// controlled by automation, handed over as the session's browsing context,
// with the bridge as in every run; Delete Session, which closes that view,
// closes the window at once (the page's unload handlers do not run, as in a
// browser's closed tab), so the program ends with status 0; so does the
// death of the process that started it (a driver that was killed).
// Left out: new windows and tabs (New Window is refused: the shell has one
// window).
#include <sys/prctl.h>

#include <csignal>

#include <cstdio>
#include <string>

#include "driver_refusal.hpp"
#include "gtk_window.hpp"

namespace tivax::platform::gtk {
namespace {

// The single-instance guard compares the kernel's name of a process: a test
// copy goes by another one, so a user's window opened meanwhile does not
// take it for a running copy of the user's own.
constexpr const char* test_process_name = "tivax-driven";

struct Version {
    unsigned major = 0, minor = 0, micro = 0;
};

Version version_of(const std::string& text) {
    Version version;
    if (std::sscanf(text.c_str(), "%u.%u.%u", &version.major, &version.minor, &version.micro) < 1) return {};
    return version;
}

}  // namespace

void GtkWebWindow::allow_automation(const LoopSettings& loop) {
    automation_ = true;
    program_name_ = loop.program_name;
    program_version_ = loop.program_version;
    prctl(PR_SET_NAME, test_process_name, 0, 0, 0);
    // The driver that started the program may be killed before it deletes
    // its session: the window then ends as on SIGTERM, and leaves nothing.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
}

void GtkWebWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->program_name_.c_str());
    const auto version = version_of(self->program_version_);
    webkit_application_info_set_version(info, version.major, version.minor, version.micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// The driver asks for a browsing context when its session starts, and again
// for New Window: the first gets the window's web view, later ones none.
WebKitWebView* GtkWebWindow::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->view_ == nullptr || self->leaving_page_ || self->view_handed_) {
        std::fprintf(stderr, "A WebDriver asked for another window: the shell has only its one window\n");
        return nullptr;
    }
    self->view_handed_ = true;
    return self->view_;  // the window keeps it
}

// Delete Session and Close Window close the driven view. The window goes at
// once, as a browser's tab does: the driver lists the browsing contexts
// right after and closes again any that is still there, which a page still
// unloading would be.
// The window goes from the main loop, once the session has answered the
// close: its answer must not outlive the web context.
void GtkWebWindow::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->closed_ || self->close_requested_) return;
    self->close_requested_ = true;
    gtk_widget_hide(self->window_);
    self->post([self] {
        if (self->dialog_ != nullptr) gtk_dialog_response(GTK_DIALOG(self->dialog_), GTK_RESPONSE_CANCEL);
        if (!self->closed_) gtk_widget_destroy(self->window_);
    });
}

}  // namespace tivax::platform::gtk

namespace tivax::platform::gtk {
namespace {

struct Refusal {
    std::string name;
    GMainLoop* loop;
};

// A driver that has refused the session ends the program itself; without
// a driver (WEBKIT_INSPECTOR_SERVER set by hand) the refusal gives up.
constexpr guint refusal_limit_s = 20;

gboolean end_refusal(gpointer data) {
    g_main_loop_quit(static_cast<Refusal*>(data)->loop);
    return G_SOURCE_REMOVE;
}

WebKitWebView* refuse_web_view(WebKitAutomationSession*, gpointer) { return nullptr; }

void refuse_session(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* refusal = static_cast<Refusal*>(data);
    // A test that names its browserName is refused for the mismatch; one
    // that names none gets no browsing context.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, refusal->name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(refuse_web_view), refusal);
}

}  // namespace

// WebKitWebDriver waits for ever for a program that ends before its session
// starts. A program that cannot start answers it first: a web context of
// its own takes the driver's session and refuses it. A driver sets
// WEBKIT_INSPECTOR_SERVER for the program it starts.
void refuse_waiting_driver(const std::string& reason) {
    if (g_getenv("WEBKIT_INSPECTOR_SERVER") == nullptr) return;
    Refusal refusal{"tivax-preview could not start: " + reason, g_main_loop_new(nullptr, FALSE)};
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(refuse_session), &refusal);
    g_timeout_add_seconds(refusal_limit_s, end_refusal, &refusal);  // the loop ends with it
    g_main_loop_run(refusal.loop);
    g_signal_handlers_disconnect_by_data(context, &refusal);
    g_object_unref(context);
    g_main_loop_unref(refusal.loop);
}

}  // namespace tivax::platform::gtk
