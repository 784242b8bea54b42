// Loading the page of the Linux window, and showing it again when it fails.
//
// Development loads the page only from a loopback listener of the window's
// own user (dev_server.hpp); while the server does not answer, or is slow to
// start, a waiting page stands and the page is loaded again every second.
// While a development page is shown, the socket table is watched: when its
// server is no longer this user's alone, the waiting page takes its place.
// Every connection of a development page goes through the window's proxy
// (linux_dev_proxy.hpp), which passes a request to a loopback server only
// over a connection whose other end it has seen to be this user's; the
// disk cache is emptied at start and whenever the page gives way, and all
// web data of the loopback hosts when another user's server was the
// reason.
// A top frame that left the page's origin is brought back, and a page whose
// web process died is reloaded, but not for ever (ReloadBackoff).
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "dev_proxy.hpp"
#include "gtk_window.hpp"
#include "web_text.hpp"

namespace tivax::platform::gtk {
namespace {

using web_text::is_address;
using web_text::waiting_page;

// How long the development page may take before the waiting page shows.
constexpr guint slow_start_ms = 5000;

// What a site's answers may leave on disk. The memory cache is left out: it
// lives in web processes, and clearing it waits for every one of them, also
// for one that is ending as the page gives way.
constexpr auto stored_data = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_ALL & ~WEBKIT_WEBSITE_DATA_MEMORY_CACHE);

}  // namespace

void GtkWebWindow::load_page(std::string address) {
    if (leaving_page_) return;
    if (forgets_running_ > 0) {
        load_after_forgetting_ = std::move(address);
        return;
    }
    // At `localhost`: the literal loopback address that only the
    // window's own user listens on, chosen anew at each load.
    if (dev_) {
        const auto placed = dev_server::place_on_own_listener(address, dev_->port, dev_server::read_listeners(),
                                                              dev_server::owner_of_uid(::getuid()));
        if (placed.address.empty()) {
            wait_for_server(address, placed.why_not.c_str());
            return;
        }
        if (address == start_uri_) start_uri_ = placed.address;
        address = placed.address;
    }
    webkit_web_view_load_uri(view_, address.c_str());
    if (!is_address(settings_.url) || page_loaded_) return;
    if (slow_source_ != 0) g_source_remove(slow_source_);
    slow_source_ = g_timeout_add(slow_start_ms, on_slow_start, this);
}

// The development server is not answering: say so once, show the
// waiting page, and load `address` again every second until it answers.
void GtkWebWindow::wait_for_server(const std::string& address, const char* reason) {
    remove_sources({&slow_source_, &watch_source_});
    if (retry_address_ != address) {
        std::fprintf(stderr, "Cannot load the page %s: %s; trying again every second\n", address.c_str(), reason);
    }
    retry_address_ = address;
    showing_waiting_page_ = true;
    webkit_web_view_load_alternate_html(view_, waiting_page(address).c_str(), address.c_str(), nullptr);
    if (retry_source_ == 0) retry_source_ = g_timeout_add(1000, retry_page, this);
}

// From the moment the waiting page is asked for until the page it waits
// for is loaded again (a retry is always armed meanwhile).
bool GtkWebWindow::waiting_page_stands() const { return showing_waiting_page_ || retry_source_ != 0; }

gboolean GtkWebWindow::on_slow_start(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->slow_source_ = 0;
    if (!self->page_loaded_ && self->view_ != nullptr) self->wait_for_server(self->start_uri_, "no answer yet");
    return G_SOURCE_REMOVE;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->leaving_page_) {
        // The page's unload handlers have run once the blank page commits.
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_COMMITTED && g_strcmp0(uri, blank_page) == 0) self->page_left(true);
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        // about:blank, about:srcdoc, a data: or blob: document: the top
        // frame shows the page's own origin or nothing.
        const char* uri = webkit_web_view_get_uri(view);
        // The waiting page, ours, may commit as about:blank when it takes a shown page's place.
        if (self->waiting_page_stands()) return;
        if (self->dev_) self->watch_dev_server();
        if (uri != nullptr && self->host_.navigation(uri) != Navigation::stay) {
            self->say_refusal(refusals::left_the_app, uri, [&] { return web_text::left_the_app_line(uri); });
            self->post([self] {
                if (self->view_ == nullptr) return;
                // In a web process of its own: the documents that left may
                // still run script in the old one, and a script that never
                // yields there would hold the app's page up for good.
                webkit_web_view_terminate_web_process(self->view_);
                self->load_page(self->start_uri_);
            });
        }
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A failed or cancelled load finishes too, and so does the waiting page.
    if (std::exchange(self->load_failed_, false)) return;
    if (std::exchange(self->showing_waiting_page_, false) || self->retry_source_ != 0) return;
    self->page_loaded_ = true;
    self->retry_address_.clear();
    if (self->slow_source_ != 0) g_source_remove(self->slow_source_);
    self->slow_source_ = 0;
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                      gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->load_failed_ = true;
    // Closing: a load that the blank page replaced fails as cancelled.
    if (self->leaving_page_) {
        if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) self->page_left(false);
        return TRUE;
    }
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

// A page whose web process died is gone; show it again rather than a
// blank window, but not for ever.
void GtkWebWindow::on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->document_.clear();
    if (self->leaving_page_) {
        self->page_left(false);
        return;
    }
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

// The page may have moved its address (history.pushState) to a file of the
// app that is not a page, or away: a reload there would be refused and
// leave the window blank, so the start page loads instead.
gboolean GtkWebWindow::reload_page(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->reload_source_ = 0;
    if (self->view_ == nullptr) return G_SOURCE_REMOVE;
    // A view whose web process died has no address of its own any more; its
    // history still has the page's last one, pushState's included.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (uri == nullptr || *uri == '\0') {
        WebKitBackForwardListItem* item =
            webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(self->view_));
        uri = item != nullptr ? webkit_back_forward_list_item_get_uri(item) : nullptr;
    }
    if (uri == nullptr || *uri == '\0' || self->host_.navigation(uri) == Navigation::stay) {
        webkit_web_view_reload(self->view_);
    } else {
        self->load_page(self->start_uri_);
    }
    return G_SOURCE_REMOVE;
}

// The server the page came from may stop, and another user may take its
// port before the page's next request: the socket table is watched while
// the page is shown, and the page gives way at once when the server is no
// longer this user's alone.
void GtkWebWindow::watch_dev_server() {
    if (watch_source_ == 0) watch_source_ = g_timeout_add(dev_server::watch_interval_ms, check_dev_server, this);
}

gboolean GtkWebWindow::check_dev_server(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->waiting_page_stands()) {
        self->watch_source_ = 0;
        return G_SOURCE_REMOVE;
    }
    const guint source = std::exchange(self->watch_source_, 0);  // ends here if the page gives way
    if (self->drop_dev_page_if_stranger_may_answer()) return G_SOURCE_REMOVE;
    self->watch_source_ = source;
    return G_SOURCE_CONTINUE;
}

// The page gives way when its server is no longer this user's alone; true
// when it did.
bool GtkWebWindow::drop_dev_page_if_stranger_may_answer() {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr || host_.navigation(uri) != Navigation::stay) return false;
    const auto listeners = dev_server::read_listeners();
    const auto me = dev_server::owner_of_uid(::getuid());
    const auto why = dev_server::why_drop_page(uri, listeners, me);
    if (why.empty()) return false;
    drop_dev_page(uri, why, !dev_server::stranger_could_answer(uri, listeners, me).empty());
    return true;
}

// The waiting page takes the place of the development page at `address`;
// what a stranger's server could have left is removed first.
void GtkWebWindow::drop_dev_page(const std::string& address, const std::string& why, bool stranger) {
    std::fprintf(stderr, "%s\n", dev_server::dropped_page_line(web_text::shown_address(address), why).c_str());
    remove_sources({&watch_source_});
    retry_address_ = address;  // said above: the waiting page adds no line of its own
    // In a web process of its own: WebKit's web process can spin for good in
    // a document that goes while its module scripts still load, which a
    // development page's lazy imports do at any moment.
    webkit_web_view_terminate_web_process(view_);
    wait_for_server(address, why.c_str());
    forget_dev_web_data(stranger);
}

void GtkWebWindow::start_dev_proxy(WebKitWebsiteDataManager* data) {
    // A request that met another user's server on the page's port: the
    // table is read at once, rather than at the next look. Another user's
    // server only on an address the page does not come from is refused
    // and the page stays.
    proxy_ = std::make_unique<DevProxy>([this](unsigned port, const std::string&) {
        post([this, port] {
            if (view_ != nullptr && dev_ && port == dev_->port && !waiting_page_stands()) {
                drop_dev_page_if_stranger_may_answer();
            }
        });
    });
    // No host is left out: a name may stand for a loopback address too.
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(proxy_->uri().c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
}

// Empties the disk and memory caches, and when `stranger`, removes every
// web data of the loopback hosts: what an answer of another user's server
// could have stored. Pages load again once it is done.
void GtkWebWindow::forget_dev_web_data(bool stranger) {
    if (context_ == nullptr) return;
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context_);
    ++forgets_running_;
    if (stranger) {
        webkit_website_data_manager_fetch(data, stored_data, forgetting_.cancellable, on_dev_data_fetched, this);
    } else {
        webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_DISK_CACHE,
                                          0, forgetting_.cancellable, on_dev_data_cleared, this);
    }
}

void GtkWebWindow::on_dev_data_fetched(GObject* manager, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GList* found = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;  // the window is gone
    }
    auto* self = static_cast<GtkWebWindow*>(data);
    if (error != nullptr) {
        std::fprintf(stderr, "Cannot list the development page's web data: %s\n", error->message);
        g_error_free(error);
    }
    GList* loopback = nullptr;
    for (GList* item = found; item != nullptr; item = item->next) {
        const std::string_view name = webkit_website_data_get_name(static_cast<WebKitWebsiteData*>(item->data));
        if (dev_proxy::is_loopback_host(name)) loopback = g_list_prepend(loopback, item->data);
    }
    // The caches are emptied whole: their entries are not all named by host.
    WebKitWebsiteDataManager* store = WEBKIT_WEBSITE_DATA_MANAGER(manager);
    ++self->forgets_running_;
    webkit_website_data_manager_clear(store, WEBKIT_WEBSITE_DATA_DISK_CACHE,
                                      0, self->forgetting_.cancellable, on_dev_data_cleared, self);
    if (loopback != nullptr) {
        webkit_website_data_manager_remove(store, stored_data, loopback, self->forgetting_.cancellable,
                                           on_dev_data_removed, self);
    } else {
        --self->forgets_running_;
    }
    g_list_free(loopback);
    g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

void GtkWebWindow::on_dev_data_cleared(GObject* manager, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
    forgotten(data, error);
}

void GtkWebWindow::on_dev_data_removed(GObject* manager, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
    forgotten(data, error);
}

// One step of forget_dev_web_data is done; `data` is the window unless the
// step was cancelled because the window went away.
void GtkWebWindow::forgotten(gpointer data, GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    auto* self = static_cast<GtkWebWindow*>(data);
    if (error != nullptr) {
        std::fprintf(stderr, "Cannot remove the development page's web data: %s\n", error->message);
        g_error_free(error);
    }
    if (--self->forgets_running_ == 0 && !self->load_after_forgetting_.empty()) {
        self->load_page(std::exchange(self->load_after_forgetting_, {}));
    }
}

gboolean GtkWebWindow::retry_page(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->retry_source_ = 0;
    if (self->view_ != nullptr) self->load_page(self->retry_address_);
    return G_SOURCE_REMOVE;
}

}  // namespace tivax::platform::gtk
