// The main window on Linux: a GtkWindow holding one WebKitWebView.
//
// The bridge runs through an isolated script world. Page code never sees the
// message handler: it talks to a forwarding script in the isolated world
// through CustomEvents on the shared document, and that script adds the
// caller's address and frame, which the page cannot forge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

#include "dialog_guard.hpp"
#include "platform.hpp"
#include "web_text.hpp"

namespace tivax::platform {
namespace {

using web_text::is_address;
using web_text::waiting_page;

constexpr const char* handler_name = "tivax";
constexpr const char* bridge_world = "tivax-bridge";


std::string to_uri(const std::string& url) {
    if (is_address(url)) return url;
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(url.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string message = "Cannot turn the page path " + url + " into an address: " + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    std::string result = uri;
    g_free(uri);
    return result;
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
    };
    std::unordered_map<std::uint64_t, Entry> open;
    std::uint64_t last = 0;

    std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context) {
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        open.emplace(++last, Entry{reply, context});
        return last;
    }

    void answer(std::uint64_t id, const Outcome& outcome) {
        auto found = open.find(id);
        if (found == open.end()) return;
        auto entry = found->second;
        open.erase(found);
        if (outcome.ok) {
            JSCValue* value = jsc_value_new_string(entry.context, outcome.value.c_str());
            webkit_script_message_reply_return_value(entry.reply, value);
            g_object_unref(value);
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

std::optional<std::string> string_member(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    std::optional<std::string> result;
    if (member != nullptr && jsc_value_is_string(member)) {
        gchar* text = jsc_value_to_string(member);
        result = text;
        g_free(text);
    }
    if (member != nullptr) g_object_unref(member);
    return result;
}

bool boolean_member(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    const bool result = member != nullptr && jsc_value_is_boolean(member) && jsc_value_to_boolean(member);
    if (member != nullptr) g_object_unref(member);
    return result;
}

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
        start_uri_ = to_uri(settings.url);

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
    }

    ~GtkWebWindow() override {
        if (!closed_) gtk_widget_destroy(window_);
        g_object_unref(window_);
        if (content_ != nullptr) g_object_unref(content_);
        if (context_ != nullptr) g_object_unref(context_);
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

        content_ = webkit_user_content_manager_new();
        g_signal_connect(content_, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                         G_CALLBACK(on_message), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler_name,
                                                                                    bridge_world)) {
            throw std::runtime_error("Cannot register the bridge's message handler");
        }
        // The isolated world adds who is calling, which page code cannot forge.
        const auto forwarding = web_text::isolated_world_forwarding_script(
            "{ request: call.request, href: location.href, origin: location.origin, top: window === window.top }");
        add_script(content_, webkit_user_script_new_for_world(forwarding.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
                                                             nullptr, nullptr));
        add_script(content_, webkit_user_script_new(host_.page_script(web_text::isolated_world_send_function).c_str(),
                                                   WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));

        WebKitSettings* web_settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(web_settings, loop.debug ? TRUE : FALSE);
        // A page read from files loads its module scripts and data with
        // CORS requests to file URLs, which WebKit refuses by default.
        if (!is_address(settings_.url)) webkit_settings_set_allow_file_access_from_file_urls(web_settings, TRUE);

        view_ = construct_web_view(context_, content_, web_settings);
        g_object_unref(web_settings);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

        webkit_web_view_load_uri(view_, start_uri_.c_str());
        gtk_widget_show_all(window_);
        gtk_main();
    }

    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override {
        if (closed_) throw std::runtime_error("The window is closed");
        DialogGuard one_at_a_time(dialog_open_);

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

        // Escape and the window's close button answer DELETE_EVENT: every
        // answer but accept is a cancel.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return std::nullopt;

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
    static void add_script(WebKitUserContentManager* content, WebKitUserScript* script) {
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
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
        if (self->retry_source_ != 0) {
            g_source_remove(self->retry_source_);
            self->retry_source_ = 0;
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

    void receive(JSCValue* message, WebKitScriptMessageReply* reply) {
        auto request = jsc_value_is_object(message) ? string_member(message, "request") : std::nullopt;
        if (!request) {
            webkit_script_message_reply_return_error_message(reply, "The bridge received a malformed call");
            return;
        }
        Caller caller{string_member(message, "href").value_or(""), string_member(message, "origin").value_or(""),
                      boolean_member(message, "top")};
        const auto id = replies_->add(reply, jsc_value_get_context(message));
        std::shared_ptr<ReplyTable> replies = replies_;
        try {
            host_.handle(*request, caller, [replies, id](Outcome outcome) { replies->answer(id, outcome); });
        } catch (const std::exception& error) {
            replies->answer(id, {false, error.what()});
        } catch (...) {
            replies->answer(id, {false, "The bridge call failed"});
        }
    }

    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        // A development server that is not up yet is waited for; any other
        // failure shows WebKit's own error page.
        if (!is_address(self->settings_.url) || failing_uri == nullptr || self->start_uri_ != failing_uri ||
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            return FALSE;
        }
        webkit_web_view_load_alternate_html(view, waiting_page(self->start_uri_).c_str(), failing_uri, nullptr);
        if (self->retry_source_ == 0) self->retry_source_ = g_timeout_add(1000, retry_start_page, self);
        return TRUE;
    }

    // A page whose web process died is gone; show it again rather than a
    // blank window.
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        std::fprintf(stderr, "The page's web process %s; reloading the page\n",
                     reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory");
        webkit_web_view_reload(view);
    }

    static gboolean retry_start_page(gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->retry_source_ = 0;
        if (self->view_ != nullptr) webkit_web_view_load_uri(self->view_, self->start_uri_.c_str());
        return G_SOURCE_REMOVE;
    }

    WindowSettings settings_;
    BridgeHost& host_;
    std::string start_uri_;
    std::shared_ptr<TaskQueue> queue_;
    std::shared_ptr<ReplyTable> replies_;
    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    guint retry_source_ = 0;
    bool closed_ = false;
    bool dialog_open_ = false;
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<GtkWebWindow>(settings, host);
}

}  // namespace tivax::platform
