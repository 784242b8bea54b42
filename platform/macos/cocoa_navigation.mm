// Where the page of the macOS window may go, and when the browser starts.
//
// What a page may not do here: download (every download decision is
// refused: WebKit does not say whether a user's click started one), show
// another document in the top frame than one of the app's origin or the
// shell's own, start the browser more than a few times a minute
// (BrowserLaunches), or give frames the bridge's scripts. Every refusal is
// said within one bound (RefusalLines).
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "cocoa_window.hpp"
#include "dev_server.hpp"
#include "platform.hpp"
#include "web_text.hpp"

namespace tivax::platform::cocoa {

using web_text::is_address;

// A request to the development server waits for a scan of this user's
// listeners (WebKit lets a decision come later); every other is decided at
// once. A closed window refuses.
void Window::decide_navigation(WKNavigationAction* action, void (^decide)(WKNavigationActionPolicy)) {
    if (!asks_dev_server(action.request.URL)) {
        decide(allow_navigation(action, {}) ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
        return;
    }
    auto open = open_;
    scan_own_listeners(^(const Listeners& listeners) {
      const bool allow = *open && allow_navigation(action, listeners);
      decide(allow ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
    });
}

// Main-frame navigations and new-window requests (targetFrame nil) go to
// the bridge's rule; frames below the top load as they like. The shell's
// own waiting and error pages are let through once each. `listeners` are
// this user's, read for a request to the development server.
bool Window::allow_navigation(WKNavigationAction* action, const Listeners& listeners) {
    NSURL* url = action.request.URL;
    // A download would write a file, and WebKit does not say whether
    // the user's click started it: none is made, from any frame.
    if (@available(macOS 11.3, *)) {
        if (action.shouldPerformDownload) {
            refuse_download(url);
            return false;
        }
    }
    WKFrameInfo* target = action.targetFrame;
    if (stranger_could_answer(url, listeners)) return false;
    if (target != nil && !target.isMainFrame) return true;
    if (target != nil && own_page_pending_ && [url.absoluteString isEqualToString:@"about:blank"]) {
        own_page_pending_ = false;
        own_page_committing_ = true;
        return true;
    }
    Navigation where = Navigation::refuse;
    try {
        where = host_.navigation(to_utf8(url.absoluteString));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Navigation refused: %s\n", error.what());
    }
    if (where == Navigation::open_in_browser) {
        // WebKit does not say whether a user's gesture started it.
        const std::string address = to_utf8(url.absoluteString);
        const auto decision =
            launches_.decide(address, BrowserLaunches::Gesture::unknown, BrowserLaunches::Clock::now(), refusals_);
        if (!decision.said.empty()) std::fprintf(stderr, "%s\n", decision.said.c_str());
        if (!decision.launch) return false;
        try {
            platform::system().launch_browser(address);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        return false;
    }
    if (where == Navigation::not_a_page) {
        const std::string address = to_utf8(url.absoluteString);
        say_refusal(refusals::not_a_page, address, [&] { return web_text::not_a_page_line(address); });
    }
    if (where != Navigation::stay) return false;
    if (target != nil) return true;
    // No second window: a link with a target loads in this one.
    [web_view_ loadRequest:action.request];
    return false;
}

bool Window::asks_dev_server(NSURL* url) {
    return dev_ && host_.navigation(to_utf8(url.absoluteString)) == Navigation::stay;
}

// In development nothing is asked of a server on the page's port that
// another user may own, from any frame.
bool Window::stranger_could_answer(NSURL* url, const Listeners& listeners) {
    if (!asks_dev_server(url)) return false;
    const std::string address = to_utf8(url.absoluteString);
    const auto why_not = dev_server::stranger_could_answer(address, listeners, dev_server::owner_of_uid(::getuid()));
    if (why_not.empty()) return false;
    say_refusal(refusals::stranger_could_answer, address,
                [&] { return "Not loading " + web_text::shown_address(address) + ": " + why_not; });
    return true;
}

void Window::refuse_download(NSURL* url) {
    const std::string address = url != nil ? to_utf8(url.absoluteString) : std::string();
    say_refusal(refusals::download, address, [&] { return web_text::refused_download_line(address); });
}

void Window::say_refusal(const RefusalLines::Kind& kind, std::string_view subject,
                              const std::function<std::string()>& line) {
    const auto said = refusals_.refuse(kind, subject, line, RefusalLines::Clock::now());
    if (!said.empty()) std::fprintf(stderr, "%s\n", said.c_str());
}

// What WebKit cannot show it would only offer to download: refused. A
// top-frame answer of 400 or more is said on the error stream; in
// production the page stays (a development server's error page helps).
bool Window::allow_response(WKNavigationResponse* answer) {
    if (!answer.canShowMIMEType) {
        refuse_download(answer.response.URL);
        return false;
    }
    if (!answer.isForMainFrame || ![answer.response isKindOfClass:[NSHTTPURLResponse class]]) return true;
    const NSInteger status = ((NSHTTPURLResponse*)answer.response).statusCode;
    if (status < 400) return true;
    std::fprintf(stderr, "Cannot load the page %s: the answer was %ld\n",
                 to_utf8(answer.response.URL.absoluteString).c_str(), static_cast<long>(status));
    return is_address(settings_.url);
}

}  // namespace tivax::platform::cocoa
