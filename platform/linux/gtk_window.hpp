// The main window on Linux, shared by the files that implement it: the
// window and its web view (gtk_window.cpp), page calls (gtk_bridge_calls.cpp),
// loading the page and the development server's waiting page
// (gtk_page_loading.cpp), where the page may go and the browser
// (gtk_navigation.cpp), the file dialog (gtk_file_dialog.cpp), the ending
// sequence (gtk_ending.cpp), later copies' requests to show the window
// (gtk_copies.cpp) and, in automation builds, a WebDriver's session
// (gtk_automation.cpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browser_launches.hpp"
#include "linux_dev_proxy.hpp"
#include "linux_listeners.hpp"
#include "posix_copies.hpp"
#include "frame_keys.hpp"
#include "platform.hpp"
#include "refusal_lines.hpp"
#include "reload_backoff.hpp"

namespace tivax::platform::gtk {

using Gesture = BrowserLaunches::Gesture;

// What the window shows while it closes, in the page's place.
inline constexpr const char* blank_page = "about:blank";

// Removes the main-loop sources that are set and marks them unset.
inline void remove_sources(std::initializer_list<guint*> sources) {
    for (guint* source : sources) {
        if (*source != 0) g_source_remove(*source);
        *source = 0;
    }
}

// Tasks handed to the UI thread from any thread. Shared with the idle
// callback, which may still be queued when the window goes away.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
    bool closed = false;
};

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

    std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context, bool as_text);
    void answer(std::uint64_t id, const Outcome& outcome);
    void close();
    ~ReplyTable() { close(); }

private:
    static void release(Entry& entry);
};

class GtkWebWindow final : public Window {
public:
    GtkWebWindow(const WindowSettings& settings, BridgeHost& host);
    ~GtkWebWindow() override;
    GtkWebWindow(const GtkWebWindow&) = delete;
    GtkWebWindow& operator=(const GtkWebWindow&) = delete;

    void run(const LoopSettings& loop) override;
    bool end_web_session(std::chrono::steady_clock::time_point deadline) override;
    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override;
    void post(std::function<void()> task) override;
    void answer_copies(std::function<bool(const std::string& request)> answer) override;
    bool bring_to_front(const std::string& activation) override;

private:
    // gtk_copies.cpp
    void listen_for_copies();

    // gtk_window.cpp
    static void add_script(WebKitUserContentManager* content, WebKitUserScript* script);
    static void on_app_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data);

    // gtk_ending.cpp
    void watch_end_signals();
    void release_web_session();
    void request_close();
    void leave_page();
    void page_left(bool unloaded);
    static gboolean on_page_unload_late(gpointer data);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
    void forget_script_dialog();
    static gboolean on_end_signal(gpointer);
    static void on_gdk_event(GdkEvent* event, gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);

    // gtk_navigation.cpp
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
    void open_in_browser(const std::string& address, Gesture gesture);
    void say_refusal(const RefusalLines::Kind& kind, std::string_view subject,
                     const std::function<std::string()>& line);
    void remember_gesture(const std::string& uri, Gesture gesture);
    Gesture remembered_gesture(const std::string& uri) const;
    void announce_form_submission(std::string action);
    bool announced_form_submission(const std::string& uri);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
    void say_download_refused(const std::string& address);

    // gtk_bridge_calls.cpp
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data);
    static void on_frame_key(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    double units_of(JSCValue* message);
    void forget_length_function();
    void receive(JSCValue* message, WebKitScriptMessageReply* reply);
    static void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);

    // gtk_automation.cpp (automation builds only)
    void allow_automation(const LoopSettings& loop);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);

    // gtk_page_loading.cpp
    void load_page(std::string address);
    void wait_for_server(const std::string& address, const char* reason);
    static gboolean on_slow_start(gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data);
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean reload_page(gpointer data);
    static gboolean retry_page(gpointer data);
    bool waiting_page_stands() const;
    void watch_dev_server();
    static gboolean check_dev_server(gpointer data);
    void start_dev_proxy(WebKitWebsiteDataManager* data);
    bool drop_dev_page_if_stranger_may_answer();
    void drop_dev_page(const std::string& address, const std::string& why, bool stranger);
    void forget_dev_web_data(bool stranger);
    static void on_dev_data_fetched(GObject* manager, GAsyncResult* result, gpointer data);
    static void on_dev_data_cleared(GObject* manager, GAsyncResult* result, gpointer data);
    static void on_dev_data_removed(GObject* manager, GAsyncResult* result, gpointer data);
    static void forgotten(gpointer data, GError* error);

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
    RefusalLines refusals_;  // every refusal line of the window goes through it
    std::deque<std::pair<std::string, Gesture>> gestures_;
    std::string announced_form_;  // a top-frame form.submit() away, without query and fragment
    gint64 announced_form_at_ = 0;
    std::optional<dev_server::Address> dev_;  // development at localhost: loaded from a literal address
    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    guint retry_source_ = 0;
    guint reload_source_ = 0;
    guint slow_source_ = 0;
    guint watch_source_ = 0;  // development: while the server's page is shown
    guint unload_source_ = 0;  // closing: the limit on unloading the page
    bool page_loaded_ = false;
    bool showing_waiting_page_ = false;
    bool load_failed_ = false;
    ReloadBackoff backoff_;
    bool debug_ = false;
    bool closed_ = false;
    bool close_requested_ = false;
    bool leaving_page_ = false;  // closing: the blank page takes the page's place first
    bool page_unloaded_ = false;  // closing: the page's unload handlers have run
    bool dialog_open_ = false;
    bool automation_ = false;   // a WebDriver drives the window
    bool view_handed_ = false;  // automation: the driver has the web view
    std::string program_name_;
    std::string program_version_;
    GtkWidget* dialog_ = nullptr;  // while open_dialog waits for it
    // Development: the proxy every connection of the web view goes through,
    // and the web data being removed (no page loads until it is gone).
    struct Cancellable {
        GCancellable* cancellable = g_cancellable_new();
        Cancellable() = default;
        Cancellable(const Cancellable&) = delete;
        Cancellable& operator=(const Cancellable&) = delete;
        ~Cancellable() {
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        }
    };
    Cancellable forgetting_;
    unsigned forgets_running_ = 0;
    std::string load_after_forgetting_;
    std::unique_ptr<DevProxy> proxy_;
    std::function<bool(const std::string&)> answer_copies_;
    // Last: its thread posts to this window, so it goes first.
    std::unique_ptr<posix::CopyListener> copies_;
    WebKitScriptDialog* script_dialog_ = nullptr;  // the page's latest alert, confirm or prompt
};

}  // namespace tivax::platform::gtk
