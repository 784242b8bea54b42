// The main window on Linux: a GtkWindow holding one WebKitWebView.
//
// WebKitGTK does not say which frame posted a script message, so the top
// frame's isolated script world makes a key for its document, tells this
// window which document holds it, and hands it to the document's page world,
// which posts its calls with it (web_text::frame_key_script). Page code cannot
// forge a caller: it holds only its own document's key, and frames get none.
//
// Nor does it say which frame navigates. Links and forms of the top frame
// that leave the page's origin are sent to the browser by the top frame's
// isolated world before any request is made (web_text::top_frame_leaving_script);
// other top-frame navigations away are decided when the response arrives, or
// when the host does not answer: the browser gets the address, the page stays.
//
// Production serves the page folder at tivax://app with the core's headers;
// a document request for a route of the page's router gets index.html, and
// files are read off the UI thread (gtk_page_stream.hpp). Development loads
// the page only from a loopback listener of the window's own user
// (dev_server.hpp).
//
// What a page may not do here: download (every download is refused, since
// WebKitGTK does not say which frame started one), keep another document in
// the top frame than one of the page's own origin, start the browser without
// a user's gesture or more than a few times a minute (BrowserLaunches).
//
// Ending: every way to end closes the window (an open dialog is cancelled
// first); then end_web_session() lets go of the web context and waits for
// WebKit's network process, which writes the page's web data as it ends.
#include <glib-unix.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <csignal>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browser_launches.hpp"
#include "dev_server.hpp"
#include "dialog_guard.hpp"
#include "frame_keys.hpp"
#include "gtk_page_stream.hpp"
#include "platform.hpp"
#include "reload_backoff.hpp"
#include "web_text.hpp"
#include "webkit_helpers.hpp"

namespace tivax::platform {
namespace {

using web_text::is_address;
using web_text::start_address;
using web_text::waiting_page;

constexpr const char* handler_name = "tivax";
constexpr const char* frame_handler_name = "tivaxFrame";
constexpr const char* bridge_world = "tivax-bridge";
constexpr const char* console_handler_name = "tivaxConsole";
// How long the development page may take before the waiting page shows.
constexpr guint slow_start_ms = 5000;


constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};

class GtkWebWindow;
// The window that the end signals close; UI thread only.
GtkWebWindow* signal_target = nullptr;
gboolean on_end_signal(gpointer);

// Logging out, kill and Ctrl+C close the window the way its close button
// does. The signals stay watched for the rest of the process: were their
// sources removed, GLib would give them back their default action, and a
// signal repeated while the program ends would kill it there.
void watch_end_signals() {
    static const bool watching = [] {
        for (int number : end_signals) g_unix_signal_add(number, on_end_signal, nullptr);
        return true;
    }();
    (void)watching;
}

std::string lower_scheme(const char* uri) {
    std::string scheme;
    for (const char* c = uri; *c != '\0' && *c != ':'; ++c) scheme += static_cast<char>(g_ascii_tolower(*c));
    return scheme;
}

// Schemes a frame may load at all; where the top frame may go is decided
// once the response arrives (WebKitGTK does not say which frame navigates).
bool loadable_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == app_scheme || scheme == "about" || scheme == "data" ||
           scheme == "blob";
}

using Gesture = BrowserLaunches::Gesture;

Gesture gesture_of(WebKitNavigationAction* action) {
    return webkit_navigation_action_is_user_gesture(action) ? Gesture::user : Gesture::none;
}

std::string join(const std::string& folder, const char* name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Tasks handed to the UI thread from any thread. Shared with the idle
// callback, which may still be queued when the window goes away.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
    bool closed = false;
};

gboolean drain_tasks(gpointer data) {
    auto& queue = **static_cast<std::shared_ptr<TaskQueue>*>(data);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.closed || queue.tasks.empty()) {
                queue.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task that fails must not unwind through GLib.
        }
    }
}

void forget_queue(gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); }

// Page calls waiting for their answer, by id. UI thread only. Settle
// callbacks hold an id and this table, never a WebKit object, so they may be
// dropped on any thread.
struct ReplyTable {
    struct Entry {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        bool as_text;  // answer with the result's JSON text, not its value
    };
    std::unordered_map<std::uint64_t, Entry> open;
    std::uint64_t last = 0;

    std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context, bool as_text) {
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        open.emplace(++last, Entry{reply, context, as_text});
        return last;
    }

    void answer(std::uint64_t id, const Outcome& outcome) {
        auto found = open.find(id);
        if (found == open.end()) return;
        auto entry = found->second;
        open.erase(found);
        JSCValue* value = !outcome.ok      ? nullptr
                          : entry.as_text ? jsc_value_new_string(entry.context, outcome.value.c_str())
                                          : jsc_value_new_from_json(entry.context, outcome.value.c_str());
        if (value != nullptr) {
            webkit_script_message_reply_return_value(entry.reply, value);
            g_object_unref(value);
        } else if (outcome.ok) {
            webkit_script_message_reply_return_error_message(entry.reply, "The bridge's answer is not JSON");
        } else {
            webkit_script_message_reply_return_error_message(entry.reply, outcome.value.c_str());
        }
        release(entry);
    }

    void close() {
        for (auto& [id, entry] : open) release(entry);
        open.clear();
    }

    ~ReplyTable() { close(); }

private:
    static void release(Entry& entry) {
        webkit_script_message_reply_unref(entry.reply);
        g_object_unref(entry.context);
    }
};

// WebKit keeps a few objects made here until exit; tests/e2e/lsan.supp names
// this function to tell them apart, so it stays a function of its own.
[[gnu::noinline]] WebKitWebView* construct_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                                   WebKitSettings* settings) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
}

class GtkWebWindow final : public Window {
public:
    GtkWebWindow(const WindowSettings& settings, BridgeHost& host)
        : settings_(settings), host_(host), queue_(std::make_shared<TaskQueue>()), replies_(std::make_shared<ReplyTable>()) {
        if (!gtk_init_check(nullptr, nullptr)) {
            throw std::runtime_error("Cannot open the window: no graphical display is available (is DISPLAY set?)");
        }
        start_uri_ = start_address(settings.url);
        // At `localhost` the page is loaded from a literal address, chosen
        // at each load; until then the waiting page stands at the first.
        dev_ = dev_server::split_http(start_uri_);
        if (dev_ && dev_->host != "localhost") dev_.reset();
        if (dev_) start_uri_ = dev_server::Address{"127.0.0.1", dev_->port, dev_->rest}.text();

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref(window_);
        gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
        if (settings.min_width > 0 || settings.min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = settings.min_width;
            geometry.min_height = settings.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
        watch_end_signals();
        signal_target = this;
        // The window manager's close reaches no handler while a dialog holds
        // the grab; it is seen here first.
        gdk_event_handler_set(on_gdk_event, this, nullptr);
    }

    ~GtkWebWindow() override {
        forget_length_function();
        signal_target = nullptr;
        gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
        if (!closed_) gtk_widget_destroy(window_);
        g_object_unref(window_);
        release_web_session();
    }

    GtkWebWindow(const GtkWebWindow&) = delete;
    GtkWebWindow& operator=(const GtkWebWindow&) = delete;

    void run(const LoopSettings& loop) override {
        if (closed_ || view_ != nullptr) throw std::runtime_error("The window has already been shown once");
        if (!loop.private_mode && loop.storage_path.empty()) {
            throw std::runtime_error("The web-view storage folder is not set");
        }

        WebKitWebsiteDataManager* data =
            loop.private_mode ? webkit_website_data_manager_new_ephemeral()
                              : webkit_website_data_manager_new("base-data-directory", loop.storage_path.c_str(),
                                                                "base-cache-directory",
                                                                join(loop.storage_path, "cache").c_str(), nullptr);
        if (!loop.private_mode) {
            // Cookies live in memory only unless a persistent store is named.
            webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                         join(loop.storage_path, "cookies.sqlite").c_str(),
                                                         WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
        if (!is_address(settings_.url)) {
            webkit_web_context_register_uri_scheme(context_, app_scheme, on_app_request, this, nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
            webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
        }

        content_ = webkit_user_content_manager_new();
        g_signal_connect(content_, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                         G_CALLBACK(on_message), this);
        g_signal_connect(content_, (std::string("script-message-received::") + frame_handler_name).c_str(),
                         G_CALLBACK(on_frame_key), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler_name, nullptr) ||
            !webkit_user_content_manager_register_script_message_handler_in_world(content_, frame_handler_name,
                                                                                  bridge_world)) {
            throw std::runtime_error("Cannot register the bridge's message handlers");
        }
        // An address holds no space, so the document's registration is one text.
        // Frames get none of the bridge's scripts: they may not call, and
        // thousands of frames would each pay for them.
        const auto frame_key = web_text::frame_key_script("key + ' ' + location.origin + ' ' + location.href");
        add_script(content_, webkit_user_script_new_for_world(frame_key.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
                                                             nullptr, nullptr));
        add_script(content_, webkit_user_script_new_for_world(web_text::top_frame_leaving_script,
                                                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
                                                             nullptr, nullptr));
        if (loop.debug) {
            g_signal_connect(content_, (std::string("script-message-received::") + console_handler_name).c_str(),
                             G_CALLBACK(on_console_message), this);
            webkit_user_content_manager_register_script_message_handler_in_world(content_, console_handler_name, bridge_world);
            add_script(content_, webkit_user_script_new_for_world(web_text::console_forwarding_script,
                                                                 WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                 bridge_world, nullptr, nullptr));
            add_script(content_, webkit_user_script_new(web_text::console_capture_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        }
        add_script(content_, webkit_user_script_new(host_.page_script(web_text::frame_key_send_function).c_str(),
                                                   WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));

        WebKitSettings* web_settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(web_settings, loop.debug ? TRUE : FALSE);
        // A page restored from the back-forward cache would make no new key
        // for its document, and its calls would be refused.
        webkit_settings_set_enable_page_cache(web_settings, FALSE);
        debug_ = loop.debug;

        view_ = construct_web_view(context_, content_, web_settings);
        g_object_unref(web_settings);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

        load_page(start_uri_);
        gtk_widget_show_all(window_);
        gtk_main();
    }

    // Destroying the window took the web view with it, which closes its page
    // in the web process. Releasing the context and its data manager, the
    // last references to the network session, lets WebKit end its network
    // process, which writes local storage and cookies to disk as it ends.
    bool end_web_session(std::chrono::steady_clock::time_point deadline) override {
        if (!closed_) gtk_widget_destroy(window_);
        WebKitHelpers helpers;
        release_web_session();
        return helpers.end(deadline);
    }

    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override {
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
        // ending closes the window once the picker's call has its answer.
        dialog_ = dialog;
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        dialog_ = nullptr;
        if (close_requested_) {
            gtk_window_close(GTK_WINDOW(window_));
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

    void post(std::function<void()> task) override {
        std::unique_lock lock(queue_->mutex);
        if (queue_->closed) {
            lock.unlock();
            return;  // `task` is destroyed here, outside the lock
        }
        queue_->tasks.push_back(std::move(task));
        if (queue_->scheduled) return;
        queue_->scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, new std::shared_ptr<TaskQueue>(queue_), forget_queue);
    }

private:
    void release_web_session() {
        if (content_ != nullptr) g_object_unref(content_);
        if (context_ != nullptr) g_object_unref(context_);
        content_ = nullptr;
        context_ = nullptr;
    }

    static void add_script(WebKitUserContentManager* content, WebKitUserScript* script) {
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // The end signals, and the close button while a dialog holds the grab:
    // an open dialog is cancelled first (its grab would swallow the close),
    // then the window closes as by its close button. A repeated request
    // finds the window closing and changes nothing.
    void request_close() {
        if (closed_) return;
        close_requested_ = true;
        if (dialog_ != nullptr) {
            gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
        } else {
            gtk_window_close(GTK_WINDOW(window_));
        }
    }

    friend gboolean on_end_signal(gpointer) {
        if (signal_target != nullptr) signal_target->request_close();
        return G_SOURCE_CONTINUE;
    }

    static void on_gdk_event(GdkEvent* event, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (event->type == GDK_DELETE && self->dialog_ != nullptr && !self->closed_ &&
            event->any.window == gtk_widget_get_window(self->window_)) {
            self->request_close();
            return;
        }
        gtk_main_do_event(event);
    }

    static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        PageResponse page;
        if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
            const char* host = g_uri_get_host(uri);
            SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
            const char* accept = asked != nullptr ? soup_message_headers_get_list(asked, "Accept") : nullptr;
            const PageRequest wanted{g_uri_get_path(uri), accept != nullptr && web_text::asks_for_document(accept)};
            if (host != nullptr && std::string(host) == app_host) page = self->host_.serve_page(wanted);
            g_uri_unref(uri);
        }
        const auto length = page.body ? static_cast<gint64>(page.body->size()) : 0;
        GInputStream* stream = page.body ? page_file_stream_new(std::move(page.body)) : g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), page.status == 200 ? "OK" : "Not Found");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : page.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
            if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        std::string uri;
        Gesture gesture = Gesture::unknown;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            gesture = self->remembered_gesture(uri);
            if (self->host_.navigation(uri) == Navigation::stay) {
                const guint status = webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(response));
                if (status < 400) return FALSE;
                std::fprintf(stderr, "Cannot load the page %s: the answer was %u\n", uri.c_str(), status);
                // A development server's own error page helps; in production the page stays.
                if (is_address(self->settings_.url)) return FALSE;
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        } else {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            gesture = gesture_of(action);
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                if (!loadable_scheme(lower_scheme(uri.c_str()))) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                // Nothing is asked of a server on the development port that
                // another user may own, from any frame.
                if (self->dev_ && self->host_.navigation(uri) == Navigation::stay) {
                    const auto why_not = dev_server::stranger_could_answer(uri, dev_server::read_listeners(),
                                                                           static_cast<unsigned long>(::getuid()));
                    if (!why_not.empty()) {
                        std::fprintf(stderr, "Not loading %s: %s\n", web_text::shown_address(uri).c_str(), why_not.c_str());
                        webkit_policy_decision_ignore(decision);
                        return TRUE;
                    }
                }
                // Whether it reaches the top frame shows only with its response.
                self->remember_gesture(uri, gesture);
                return FALSE;
            }
        }
        // The top frame leaving the page's origin, or a new window: no popups are made.
        const Navigation where = self->host_.navigation(uri);
        webkit_policy_decision_ignore(decision);
        if (where == Navigation::open_in_browser) self->open_in_browser(uri, gesture);
        return TRUE;
    }

    // window.open asks for a new view without a new-window policy decision:
    // no popup is made, and an http(s) address goes to the browser.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (self->host_.navigation(uri) == Navigation::open_in_browser) self->open_in_browser(uri, gesture_of(action));
        return nullptr;
    }

    void open_in_browser(const std::string& address, Gesture gesture) {
        const auto decision = launches_.decide(address, gesture, BrowserLaunches::Clock::now());
        if (!decision.said.empty()) std::fprintf(stderr, "%s\n", decision.said.c_str());
        if (!decision.launch) return;
        try {
            system().open_in_browser(address);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }

    // Navigations of any frame, by address, for the response that shows
    // whether one reached the top frame. The newest few are enough.
    void remember_gesture(const std::string& uri, Gesture gesture) {
        gestures_.emplace_back(uri, gesture);
        if (gestures_.size() > 16) gestures_.pop_front();
    }

    Gesture remembered_gesture(const std::string& uri) const {
        for (auto entry = gestures_.rbegin(); entry != gestures_.rend(); ++entry) {
            if (entry->first == uri) return entry->second;
        }
        return Gesture::unknown;
    }

    // WebKitGTK does not say which frame started a download, nor whether a
    // user asked for it: nothing is written, from any page.
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        std::fprintf(stderr, "Refused a download of %s: the page may not save files\n",
                     uri != nullptr ? web_text::shown_address(uri).c_str() : "(unknown)");
        webkit_download_cancel(download);
    }

    // Back, Forward and Reload would leave or reset the app's page.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
        if (static_cast<GtkWebWindow*>(data)->debug_) return FALSE;
        for (GList* item = webkit_context_menu_get_items(menu); item != nullptr;) {
            auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
            item = item->next;
            switch (webkit_context_menu_item_get_stock_action(entry)) {
                case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: webkit_context_menu_remove(menu, entry); break;
                default: break;
            }
        }
        return FALSE;
    }

    // F5 and Ctrl+R reload the page in development.
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (!self->debug_ || self->view_ == nullptr) return FALSE;
        const bool control = (event->state & GDK_CONTROL_MASK) != 0;
        if (event->keyval == GDK_KEY_F5 || (control && (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R))) {
            webkit_web_view_reload(self->view_);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (!self->settings_.confirm_close) return FALSE;
        GtkWidget* ask = gtk_message_dialog_new(GTK_WINDOW(self->window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                GTK_BUTTONS_OK_CANCEL, "Close %s?", self->settings_.title.c_str());
        const int response = gtk_dialog_run(GTK_DIALOG(ask));
        gtk_widget_destroy(ask);
        return response == GTK_RESPONSE_OK ? FALSE : TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->closed_ = true;
        for (guint* source : {&self->retry_source_, &self->reload_source_, &self->slow_source_}) {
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

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
        static_cast<GtkWebWindow*>(data)->receive(message, reply);
        return TRUE;
    }

    // Only the shell's isolated-world scripts reach this handler: the top
    // document's key, or "browse <1 or 0: the user's own event> <address>"
    // from the top frame (web_text::top_frame_leaving_script).
    static void on_frame_key(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        JSCValue* message = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(message)) return;
        gchar* chars = jsc_value_to_string(message);
        const std::string text = chars;
        g_free(chars);
        constexpr std::string_view browse = "browse ";
        if (!text.starts_with(browse)) {
            self->document_.add(text);
            return;
        }
        const std::string_view rest = std::string_view(text).substr(browse.size());
        if (rest.size() < 2 || rest[1] != ' ') return;
        const std::string address(rest.substr(2));
        const Gesture gesture = rest[0] == '1' ? Gesture::user : Gesture::none;
        if (self->host_.navigation(address) == Navigation::open_in_browser) self->open_in_browser(address, gesture);
    }

    // The length of a message in UTF-16 units, read without copying it out
    // of the script engine; a UTF-8 copy is at least this long.
    double units_of(JSCValue* message) {
        JSCContext* context = jsc_value_get_context(message);
        if (context != length_context_) {
            forget_length_function();
            length_context_ = JSC_CONTEXT(g_object_ref(context));
            length_of_ = jsc_context_evaluate(context, "(text) => text.length", -1);
        }
        JSCValue* length = jsc_value_function_call(length_of_, JSC_TYPE_VALUE, message, G_TYPE_NONE);
        const double units = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
        if (length != nullptr) g_object_unref(length);
        return units;
    }

    void forget_length_function() {
        if (length_of_ != nullptr) g_object_unref(length_of_);
        if (length_context_ != nullptr) g_object_unref(length_context_);
        length_of_ = nullptr;
        length_context_ = nullptr;
    }

    // A call is "<key>\n<request>", answered with the result's value, or
    // "<key> json\n<request>", answered with its JSON text.
    void receive(JSCValue* message, WebKitScriptMessageReply* reply) {
        // Any frame may post here: an oversized message is refused before
        // it is copied, from whichever frame.
        if (jsc_value_is_string(message) && units_of(message) > max_message_bytes) {
            webkit_script_message_reply_return_error_message(reply, call_too_large_message);
            return;
        }
        std::string text;
        if (jsc_value_is_string(message)) {
            gchar* chars = jsc_value_to_string(message);
            text = chars;
            g_free(chars);
        }
        const auto line_end = text.find('\n');
        auto key = std::string_view(text).substr(0, line_end);
        const bool as_text = key.ends_with(" json");
        if (as_text) key.remove_suffix(5);
        const auto caller = line_end == std::string::npos ? std::nullopt : document_.find(key);
        if (!caller) {
            webkit_script_message_reply_return_error_message(
                reply, "The Tivax bridge only answers calls made through window.tivax of a page it knows");
            return;
        }
        text.erase(0, line_end + 1);
        const std::string& request = text;
        const auto id = replies_->add(reply, jsc_value_get_context(message), as_text);
        std::shared_ptr<ReplyTable> replies = replies_;
        try {
            host_.handle(request, *caller, [replies, id](Outcome outcome) { replies->answer(id, outcome); });
        } catch (const std::exception& error) {
            replies->answer(id, {false, error.what()});
        } catch (...) {
            replies->answer(id, {false, "The bridge call failed"});
        }
    }

    void load_page(std::string address) {
        // At `localhost`: the literal loopback address that only the
        // window's own user listens on, chosen anew at each load.
        if (dev_) {
            const auto choice = dev_server::choose(dev_server::read_listeners(), dev_->port, static_cast<unsigned long>(::getuid()));
            if (choice.host.empty()) {
                wait_for_server(address, ("no server of this user listens on port " + std::to_string(dev_->port) + " (" +
                                          choice.why_not + ")").c_str());
                return;
            }
            auto wanted = dev_server::split_http(address);
            if (wanted && wanted->port == dev_->port) {
                const bool start = address == start_uri_;
                wanted->host = choice.host;
                address = wanted->text();
                if (start) start_uri_ = address;
            }
        }
        webkit_web_view_load_uri(view_, address.c_str());
        if (!is_address(settings_.url) || page_loaded_) return;
        if (slow_source_ != 0) g_source_remove(slow_source_);
        slow_source_ = g_timeout_add(slow_start_ms, on_slow_start, this);
    }

    // The development server is not answering: say so once, show the
    // waiting page, and load `address` again every second until it answers.
    void wait_for_server(const std::string& address, const char* reason) {
        if (slow_source_ != 0) g_source_remove(slow_source_);
        slow_source_ = 0;
        if (retry_address_ != address) {
            std::fprintf(stderr, "Cannot load the page %s: %s; trying again every second\n", address.c_str(), reason);
        }
        retry_address_ = address;
        showing_waiting_page_ = true;
        webkit_web_view_load_alternate_html(view_, waiting_page(address).c_str(), address.c_str(), nullptr);
        if (retry_source_ == 0) retry_source_ = g_timeout_add(1000, retry_page, this);
    }

    static gboolean on_slow_start(gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->slow_source_ = 0;
        if (!self->page_loaded_ && self->view_ != nullptr) self->wait_for_server(self->start_uri_, "no answer yet");
        return G_SOURCE_REMOVE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) {
            // about:blank, about:srcdoc, a data: or blob: document: the top
            // frame shows the page's own origin or nothing.
            const char* uri = webkit_web_view_get_uri(view);
            if (uri != nullptr && self->host_.navigation(uri) != Navigation::stay) {
                std::fprintf(stderr, "The page left the app for %s; showing the app's page again\n",
                             web_text::shown_address(uri).c_str());
                self->post([self] {
                    if (self->view_ != nullptr) self->load_page(self->start_uri_);
                });
            }
            return;
        }
        if (event != WEBKIT_LOAD_FINISHED) return;
        // A failed or cancelled load finishes too, and so does the waiting page.
        if (std::exchange(self->load_failed_, false)) return;
        if (std::exchange(self->showing_waiting_page_, false)) return;
        self->page_loaded_ = true;
        self->retry_address_.clear();
        if (self->slow_source_ != 0) g_source_remove(self->slow_source_);
        self->slow_source_ = 0;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->load_failed_ = true;
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            return FALSE;
        }
        const std::string address = failing_uri != nullptr ? failing_uri : "";
        const char* reason = error != nullptr ? error->message : "unknown error";
        const Navigation where = self->host_.navigation(address);
        // The top frame was leaving for a host that did not answer: the
        // browser gets the address, and the page stays.
        if (where == Navigation::open_in_browser) {
            self->open_in_browser(address, self->remembered_gesture(address));
            return TRUE;
        }
        // The development server is down, or not up yet: it is waited for.
        if (where == Navigation::stay && is_address(self->settings_.url)) {
            self->wait_for_server(address, reason);
            return TRUE;
        }
        std::fprintf(stderr, "Cannot load the page %s: %s\n", failing_uri != nullptr ? failing_uri : "(unknown)", reason);
        return FALSE;
    }

    static void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        JSCValue* message = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(message)) return;
        gchar* text = jsc_value_to_string(message);
        std::fprintf(stderr, "page: %s\n", web_text::one_line(text).c_str());
        g_free(text);
    }

    // A page whose web process died is gone; show it again rather than a
    // blank window, but not for ever.
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->document_.clear();
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* what = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory";
        const auto delay = self->backoff_.on_death(ReloadBackoff::Clock::now());
        if (!delay) {
            std::fprintf(stderr, "The page's web process %s again: it died %zu times within %lld seconds; "
                                 "showing an error page instead of reloading\n",
                         what, ReloadBackoff::deaths_allowed + 1, static_cast<long long>(ReloadBackoff::window.count()));
            webkit_web_view_load_alternate_html(view, web_text::crashed_page().c_str(), self->start_uri_.c_str(), nullptr);
            return;
        }
        std::fprintf(stderr, "The page's web process %s; reloading the page in %lld ms\n", what,
                     static_cast<long long>(delay->count()));
        if (self->reload_source_ != 0) g_source_remove(self->reload_source_);
        self->reload_source_ = g_timeout_add(static_cast<guint>(delay->count()), reload_page, self);
    }

    static gboolean reload_page(gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->reload_source_ = 0;
        if (self->view_ != nullptr) webkit_web_view_reload(self->view_);
        return G_SOURCE_REMOVE;
    }

    static gboolean retry_page(gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->retry_source_ = 0;
        if (self->view_ != nullptr) self->load_page(self->retry_address_);
        return G_SOURCE_REMOVE;
    }

    WindowSettings settings_;
    BridgeHost& host_;
    std::string start_uri_;
    std::string retry_address_;  // development: the page to load again once the server answers
    std::shared_ptr<TaskQueue> queue_;
    std::shared_ptr<ReplyTable> replies_;
    DocumentKey document_;
    JSCContext* length_context_ = nullptr;
    JSCValue* length_of_ = nullptr;  // (text) => text.length in length_context_
    BrowserLaunches launches_;
    std::deque<std::pair<std::string, Gesture>> gestures_;
    std::optional<dev_server::Address> dev_;  // development at localhost: loaded from a literal address
    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    guint retry_source_ = 0;
    guint reload_source_ = 0;
    guint slow_source_ = 0;
    bool page_loaded_ = false;
    bool showing_waiting_page_ = false;
    bool load_failed_ = false;
    ReloadBackoff backoff_;
    bool debug_ = false;
    bool closed_ = false;
    bool close_requested_ = false;
    bool dialog_open_ = false;
    GtkWidget* dialog_ = nullptr;  // while open_dialog waits for it
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<GtkWebWindow>(settings, host);
}

}  // namespace tivax::platform
