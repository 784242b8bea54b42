// Loading the page of the macOS window, and showing it again when it fails.
//
// Development loads the page only from a loopback listener of the window's
// own user (dev_server.hpp); while the server does not answer, a waiting
// page stands and the page is loaded again every second, and it takes the
// place of a page whose server stops listening. A top frame that
// left the app's origin is brought back, and a page whose web process died
// is reloaded, but not for ever (ReloadBackoff).
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cocoa_window.hpp"
#include "dev_server.hpp"
#include "macos_listeners.hpp"
#include "platform.hpp"
#include "reload_backoff.hpp"
#include "web_text.hpp"

namespace tivax::platform::cocoa {

using web_text::is_address;

// Production: the page folder served at the app origin, index.html at
// its root. Development at `localhost`: a literal address, chosen at each
// load, of a listener that belongs to this user.
void Window::load_page() {
    std::string start = web_text::start_address(settings_.url);
    dev_ = dev_server::localhost_server(start);
    if (dev_) start = dev_->text();
    page_address_ = [NSURL URLWithString:to_ns(start)];
    if (page_address_ == nil) throw std::runtime_error("The page cannot be opened at an address: " + settings_.url);
    load(page_address_);
}

// `address`, or in development at `localhost` the same address at the
// literal loopback host that only this user listens on, chosen anew at
// each load from a scan of this user's listeners; the waiting page while
// there is none.
void Window::load(NSURL* address) {
    if (!dev_) {
        [web_view_ loadRequest:[NSURLRequest requestWithURL:address]];
        return;
    }
    auto open = open_;
    scan_own_listeners(^(const Listeners& listeners) {
      if (*open) load_placed(address, listeners);
    });
}

void Window::load_placed(NSURL* address, const Listeners& listeners) {
    const auto placed = dev_server::place_on_own_listener(to_utf8(address.absoluteString), dev_->port, listeners,
                                                          dev_server::owner_of_uid(::getuid()));
    if (placed.address.empty()) {
        wait_for_server(address, placed.why_not);
        return;
    }
    // Made from an NSURL's own text with only its host changed.
    NSURL* chosen = [NSURL URLWithString:to_ns(placed.address)];
    if ([address isEqual:page_address_]) page_address_ = chosen;
    if ([address isEqual:waiting_for_]) waiting_for_ = chosen;  // what load_committed waits to see
    [web_view_ loadRequest:[NSURLRequest requestWithURL:chosen]];
}

// libproc's scan reads the file table of every process of this user, a
// cost that grows with them, at every development load and navigation
// decision: it runs on a serial queue of its own, so answers come back in
// the order they were asked, and `then` gets its answer on the main thread.
void Window::scan_own_listeners(void (^then)(const Listeners& listeners)) {
    const unsigned port = dev_->port;
    dispatch_async(listener_scans_, ^{
      auto found = std::make_shared<const Listeners>(macos_listeners::read_own_listeners(port));
      dispatch_async(dispatch_get_main_queue(), ^{
        then(*found);
      });
    });
}

// A failed load of the top frame is one line on the error stream. In
// development the server may be down or not up yet: a page of its origin
// that fails to load shows the waiting page, and is tried again every
// second.
void Window::load_failed(NSError* error) {
    // A navigation cancelled here, or by policy, is no failure.
    if ([error.domain isEqualToString:NSURLErrorDomain] && error.code == NSURLErrorCancelled) return;
    if ([error.domain isEqualToString:@"WebKitErrorDomain"] && error.code == 102) return;
    NSURL* failing = error.userInfo[NSURLErrorFailingURLErrorKey];
    const std::string address = failing != nil ? to_utf8(failing.absoluteString) : std::string("(unknown)");
    const bool own_server = is_address(settings_.url) && failing != nil &&
                            [error.domain isEqualToString:NSURLErrorDomain] &&
                            host_.navigation(address) == Navigation::stay;
    if (!own_server) {
        std::fprintf(stderr, "Cannot load the page %s: %s\n", address.c_str(), to_utf8(error.localizedDescription).c_str());
        return;
    }
    wait_for_server(failing, to_utf8(error.localizedDescription));
}

// Said once for an address; the waiting page stays, and `address` is
// loaded again every second.
void Window::wait_for_server(NSURL* address, const std::string& reason, bool said) {
    ++watch_round_;
    watching_ = false;
    if (!said && (!waiting_ || ![address isEqual:waiting_for_])) {
        std::fprintf(stderr, "Cannot load the page %s: %s; trying again every second\n",
                     to_utf8(address.absoluteString).c_str(), reason.c_str());
    }
    waiting_for_ = address;
    if (!waiting_) {
        waiting_ = true;
        show_own_page(web_text::waiting_page(to_utf8(address.absoluteString)));
    }
    if (retry_pending_) return;
    retry_pending_ = true;
    auto open = open_;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(NSEC_PER_SEC)), dispatch_get_main_queue(), ^{
      if (!*open) return;
      retry_pending_ = false;
      load(address);
    });
}

// The top frame shows the app's origin or the shell's own page: any
// other document that got there brings the app's page back.
void Window::load_committed(WKWebView* view) {
    if (waiting_ && [view.URL isEqual:waiting_for_]) waiting_ = false;
    if (std::exchange(own_page_committing_, false)) return;
    const std::string address = to_utf8(view.URL.absoluteString);
    if (host_.navigation(address) == Navigation::stay) {
        if (dev_ && !watching_) {
            watching_ = true;
            watch_dev_server(watch_round_);
        }
        return;
    }
    say_refusal(refusals::left_the_app, address, [&] { return web_text::left_the_app_line(address); });
    load(page_address_);
}

// The server the page came from may stop, and another user may take its
// port before the page's next request: while the page is shown this user's
// listeners are read every watch interval, and the page gives way at once
// when nothing of this user listens at its address any more.
void Window::watch_dev_server(std::uint64_t round) {
    auto open = open_;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(dev_server::watch_interval_ms) *
                                                        static_cast<int64_t>(NSEC_PER_MSEC)),
                   dispatch_get_main_queue(), ^{
                     if (!*open || round != watch_round_) return;
                     NSURL* shown = web_view_.URL;
                     const std::string address = shown != nil ? to_utf8(shown.absoluteString) : std::string();
                     std::string why;
                     if (shown != nil && host_.navigation(address) == Navigation::stay) {
                         why = dev_server::why_drop_page(address, macos_listeners::read_own_listeners(dev_->port),
                                                         dev_server::owner_of_uid(::getuid()));
                     }
                     if (why.empty()) {
                         watch_dev_server(round);
                         return;
                     }
                     std::fprintf(stderr, "%s\n",
                                  dev_server::dropped_page_line(web_text::shown_address(address), why).c_str());
                     wait_for_server(shown, why, true);
                   });
}

// Reload with a growing pause; after too many deaths in a short time show
// an error page instead of reloading for ever.
void Window::page_process_ended() {
    if (!*open_) return;
    const auto delay = backoff_.on_death(ReloadBackoff::Clock::now());
    if (!delay) {
        std::fprintf(stderr,
                     "The page's web process ended more than %zu times within %lld s; showing an error page "
                     "instead of reloading it\n",
                     ReloadBackoff::deaths_allowed, static_cast<long long>(ReloadBackoff::window.count()));
        show_own_page(web_text::crashed_page());
        return;
    }
    std::fprintf(stderr, "The page's web process ended; reloading the page in %lld ms\n",
                 static_cast<long long>(delay->count()));
    // The page where it was (a route of its router), or its start.
    NSURL* address = web_view_.URL;
    if (address == nil || host_.navigation(to_utf8(address.absoluteString)) != Navigation::stay) address = page_address_;
    auto open = open_;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay->count()) * static_cast<int64_t>(NSEC_PER_MSEC)),
                   dispatch_get_main_queue(), ^{
                     if (!*open) return;
                     load(address);
                   });
}

void Window::show_own_page(const std::string& html) {
    own_page_pending_ = true;
    [web_view_ loadHTMLString:to_ns(html) baseURL:nil];
}

}  // namespace tivax::platform::cocoa
