// Loading the page of the Windows window, and showing it again when it fails:
// the development server's waiting page and its retries, the watch on that
// server while its page is shown, the shell's own pages, and a dead renderer or browser process, brought back but not for
// ever (ReloadBackoff).
#include <exception>
#include <iostream>

#include "web_text.hpp"
#include "webview2_window.hpp"
#include "windows_listeners.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {
namespace {

using web_text::crashed_page;
using web_text::waiting_page;

using windows_text::Conversion;
using windows_text::wide;

}  // namespace

// The page, or in development at `localhost` the same address at the
// literal loopback host that only this user listens on, chosen anew at
// each load; the waiting page while there is none.
void WebView2Window::load_page(std::string address) {
    if (dev_) {
        const auto placed =
            dev_server::place_on_own_listener(address, dev_->port, windows_listeners::read_listeners(dev_->port), user_);
        if (placed.address.empty()) {
            wait_for_server(address, placed.why_not);
            return;
        }
        if (address == start_uri_) start_uri_ = placed.address;
        address = placed.address;
    }
    webview_->Navigate(wide(address, Conversion::lenient).c_str());
}

// Said once for an address; the waiting page stays, and `address` is
// loaded again every second.
void WebView2Window::wait_for_server(const std::string& address, const std::string& reason) {
    if (retry_uri_ != address) {
        std::cerr << "Cannot load the page " << address << ": " << reason << "; trying again every second" << std::endl;
    }
    KillTimer(hwnd_, watch_timer);
    retry_uri_ = address;
    show_own_page(waiting_page(retry_uri_));
    SetTimer(hwnd_, retry_timer, 1000, nullptr);
}

// A failed top-level load is one line on the error stream. In
// development the page's server may be down, or not up yet: the waiting
// page shows, and the page is tried again every second until it loads.
void WebView2Window::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    reported_unresponsive_ = false;  // a new page
    BOOL succeeded = FALSE;
    if (gave_up_ || FAILED(args->get_IsSuccess(&succeeded))) return;
    // WebView2 shows an error page of its own after a renderer death; the
    // reload that follows is what counts.
    if (renderer_died_ && !succeeded) return;
    if (succeeded) {
        if (!own_page_loading_) {
            retry_uri_.clear();
            keep_the_app_shown();
            if (dev_) SetTimer(hwnd_, watch_timer, dev_server::watch_interval_ms, nullptr);
        }
        return;
    }
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    args->get_WebErrorStatus(&status);
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED || own_page_loading_) return;
    int http_status = 0;
    ComPtr<ICoreWebView2NavigationCompletedEventArgs2> answer;
    if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&answer)))) answer->get_HttpStatusCode(&http_status);
    std::string reason = "web error status " + std::to_string(static_cast<int>(status));
    if (http_status != 0) reason += ", the answer was " + std::to_string(http_status);
    if (serving_) {
        std::cerr << "Cannot load the page " << loading_uri_ << ": " << reason << std::endl;
        return;
    }
    wait_for_server(loading_uri_, reason);
}

// The server the page came from may stop, and another user may take its
// port before the page's next request: while the page is shown the socket
// table is read every watch interval, and the page gives way at once when
// its server is no longer this user's alone.
void WebView2Window::check_dev_server() {
    LPWSTR raw = nullptr;
    if (!webview_ || FAILED(webview_->get_Source(&raw)) || raw == nullptr) return;
    const std::string source = windows_text::utf8(raw, Conversion::lenient);
    CoTaskMemFree(raw);
    if (host_.navigation(source) != Navigation::stay) return;
    const auto why = dev_server::why_drop_page(source, windows_listeners::read_listeners(dev_->port), user_);
    if (why.empty()) return;
    std::cerr << dev_server::dropped_page_line(web_text::shown_address(source), why) << std::endl;
    retry_uri_ = source;  // said above: the waiting page adds no line of its own
    wait_for_server(source, why);
}

void WebView2Window::show_own_page(const std::string& html) {
    own_page_pending_ = true;
    if (FAILED(webview_->NavigateToString(wide(html, Conversion::lenient).c_str()))) own_page_pending_ = false;
}

// A dead renderer is reloaded after a growing pause; a dead browser
// process takes the web view with it, so that is made anew once all its
// processes have let go of the user-data folder. After too many deaths
// in a short time the page is not tried again.
//
// An unresponsive renderer is alive, only busy (WebView2 says so again
// every few seconds while a script runs long): its page and state stay,
// and F5 reloads it if the user wants.
void WebView2Window::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    check(args->get_ProcessFailedKind(&kind), "Cannot read why a web view process failed");
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        if (!reported_unresponsive_) std::cerr << "The page is not responding; leaving it to finish" << std::endl;
        reported_unresponsive_ = true;
        return;
    }
    const bool browser_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (!browser_gone && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
        // A helper process (GPU, utility) WebView2 restarts itself; a
        // frame's renderer leaves an error page in that frame only.
        return;
    }
    renderer_died_ = !browser_gone;
    const auto delay = backoff_.on_death(ReloadBackoff::Clock::now());
    if (!delay) {
        gave_up_ = true;
        std::cerr << "The page's web process died " << ReloadBackoff::deaths_allowed + 1 << " times within "
                  << ReloadBackoff::window.count() << " s; showing an error page instead of reloading it"
                  << std::endl;
    } else {
        std::cerr << (browser_gone ? "The web view's browser process died" : "The page's web process died")
                  << "; reloading the page" << std::endl;
    }
    // Not from inside WebView2's own event: from the message loop.
    const UINT pause = static_cast<UINT>(delay ? delay->count() : 0);
    if (browser_gone) {
        revive_browser_ = true;
        revive_delay_ = pause;
        // Without the exit event (an old Runtime) the pause has to do.
        if (environment5_ && !browser_exited_) return;
    }
    SetTimer(hwnd_, revive_timer, pause, nullptr);
}

// The environment's browser processes are all gone, so the user-data
// folder is free again: a dead browser process may be replaced now.
void WebView2Window::browser_exited() {
    browser_exited_ = true;
    if (revive_browser_ && hwnd_ != nullptr) SetTimer(hwnd_, revive_timer, revive_delay_, nullptr);
}

void WebView2Window::revive() {
    if (revive_browser_) {
        revive_browser_ = false;
        browser_exited_ = false;
        let_go_of_web_view();
        try {
            start_web_view();  // shows the error page instead once gave_up_ is set
        } catch (const std::exception& error) {
            failure_ = error.what();
            DestroyWindow(hwnd_);
        }
        return;
    }
    if (!webview_) return;
    renderer_died_ = false;
    if (gave_up_) {
        show_own_page(crashed_page());
        return;
    }
    // The page may have moved its address (history.pushState) to a file of
    // the app that is not a page: a reload there would be refused and leave
    // the window blank, so the start page loads instead.
    LPWSTR raw = nullptr;
    const bool known = SUCCEEDED(webview_->get_Source(&raw)) && raw != nullptr;
    const std::string source = known ? utf8(raw, Conversion::lenient) : std::string();
    CoTaskMemFree(raw);
    if (known && host_.navigation(source) == Navigation::stay) {
        webview_->Reload();
    } else {
        load_page(start_uri_);
    }
}

}  // namespace tivax::platform::webview2
