// The main window on Linux: a GtkWindow holding one WebKitWebView, made and
// run here; the rest of it is in the files gtk_window.hpp names.
//
// Production serves the page folder at tivax://app with the core's headers;
// a document request for a route of the page's router gets index.html, and
// files are read off the UI thread (gtk_page_stream.hpp). Development loads
// the page from a loopback listener, every connection through the window's
// own proxy (gtk_page_loading.cpp).
//
// Outside development the context menu offers no Back, Forward or Reload,
// and no key reloads the page. The environment switches that would open an
// inspector or weaken the web processes are gone in production before GTK
// starts (LinuxSystem::withhold_engine_switches).
#include <gdk/gdkkeysyms.h>

#include <stdexcept>

#include "gtk_page_stream.hpp"
#include "gtk_window.hpp"
#include "web_text.hpp"

namespace tivax::platform {
namespace gtk {
namespace {

using web_text::is_address;
using web_text::start_address;

constexpr const char* handler_name = "tivax";
constexpr const char* frame_handler_name = "tivaxFrame";
constexpr const char* bridge_world = "tivax-bridge";
constexpr const char* console_handler_name = "tivaxConsole";

std::string join(const std::string& folder, const char* name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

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

// WebKit keeps a few objects made here until exit; tests/e2e/lsan.supp names
// this function to tell them apart, so it stays a function of its own.
[[gnu::noinline]] WebKitWebView* construct_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                                                   WebKitSettings* settings, [[maybe_unused]] bool automated) {
#if TIVAX_AUTOMATION
    // Only a view made so can be a WebDriver's browsing context.
    if (automated) {
        return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation", TRUE,
                                            nullptr));
    }
#endif
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
}

}  // namespace

GtkWebWindow::GtkWebWindow(const WindowSettings& settings, BridgeHost& host)
    : settings_(settings),
      host_(host),
      queue_(std::make_shared<TaskQueue>()),
      replies_(std::make_shared<ReplyTable>()) {
    if (!gtk_init_check(nullptr, nullptr)) {
        throw std::runtime_error("Cannot open the window: no graphical display is available (is DISPLAY set?)");
    }
    start_uri_ = start_address(settings.url);
    // At `localhost` the page is loaded from a literal address, chosen
    // at each load; until then the waiting page stands at the first.
    dev_ = dev_server::localhost_server(start_uri_);
    if (dev_) start_uri_ = dev_->text();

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
    // The window manager's close reaches no handler while a dialog holds
    // the grab; it is seen here first.
    gdk_event_handler_set(on_gdk_event, this, nullptr);
}

void GtkWebWindow::run(const LoopSettings& loop) {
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
    if (is_address(settings_.url)) start_dev_proxy(data);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Nothing a page of an earlier run got is taken from the cache.
    if (proxy_) forget_dev_web_data(false);
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
#if TIVAX_AUTOMATION
    if (loop.automation) allow_automation(loop);
#endif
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

    view_ = construct_web_view(context_, content_, web_settings, automation_);
    g_object_unref(web_settings);
#if TIVAX_AUTOMATION
    if (automation_) g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
#endif
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    load_page(start_uri_);
    gtk_widget_show_all(window_);
    listen_for_copies();
    gtk_main();
    copies_.reset();
}

void GtkWebWindow::post(std::function<void()> task) {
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

void GtkWebWindow::add_script(WebKitUserContentManager* content, WebKitUserScript* script) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void GtkWebWindow::on_app_request(WebKitURISchemeRequest* request, gpointer data) {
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

// Back, Forward and Reload would leave or reset the app's page.
gboolean GtkWebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                       gpointer data) {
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

// F5 and Ctrl+R reload the page in development; on the waiting page they
// try the page it waits for at once.
gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!self->debug_ || self->view_ == nullptr) return FALSE;
    const bool control = (event->state & GDK_CONTROL_MASK) != 0;
    if (event->keyval == GDK_KEY_F5 || (control && (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R))) {
        // On the waiting page: the page it waits for, tried now.
        if (self->retry_source_ != 0) {
            g_source_remove(self->retry_source_);
            self->retry_source_ = 0;
            self->load_page(self->retry_address_);
        } else {
            webkit_web_view_reload(self->view_);
        }
        return TRUE;
    }
    return FALSE;
}

}  // namespace gtk

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<gtk::GtkWebWindow>(settings, host);
}

}  // namespace tivax::platform
