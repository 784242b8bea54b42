// Where the page of the Windows window may go, and when the browser starts:
// top-frame navigations and new windows go where the bridge says, no popup
// is opened, no download is written, and a top frame that left the app's
// origin is brought back. Every refusal is said within one bound
// (RefusalLines).
#include <exception>
#include <iostream>
#include <utility>

#include "web_text.hpp"
#include "webview2_window.hpp"
#include "windows_listeners.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {
using windows_text::Conversion;
using windows_text::utf8;

// Top-frame navigations and new windows go where the bridge says; a new
// window is never opened here.
void WebView2Window::keep_navigation_inside() {
    EventRegistrationToken token{};
    check(webview_->add_NavigationStarting(
              handler<ICoreWebView2NavigationStartingEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                      return guarded([&] {
                          LPWSTR raw = nullptr;
                          if (FAILED(args->get_Uri(&raw))) {
                              args->put_Cancel(TRUE);
                              return;
                          }
                          const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);
                          CoTaskMemFree(raw);
                          // A page of the shell's own (NavigateToString) goes on.
                          own_page_loading_ = std::exchange(own_page_pending_, false);
                          if (own_page_loading_) return;
                          if (stranger_could_answer(uri) || !follow(uri, true, gesture_of(*args))) {
                              args->put_Cancel(TRUE);
                          } else {
                              loading_uri_ = uri;
                          }
                      });
                  })
                  .Get(),
              &token),
          "Cannot follow the page's navigation");
    check(webview_->add_FrameNavigationStarting(
              handler<ICoreWebView2NavigationStartingEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                      return guarded([&] {
                          LPWSTR raw = nullptr;
                          if (FAILED(args->get_Uri(&raw))) return;
                          const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);
                          CoTaskMemFree(raw);
                          if (stranger_could_answer(uri)) args->put_Cancel(TRUE);
                      });
                  })
                  .Get(),
              &token),
          "Cannot follow the frames' navigation");
    check(webview_->add_NewWindowRequested(
              handler<ICoreWebView2NewWindowRequestedEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                      return guarded([&] {
                          args->put_Handled(TRUE);  // no popup, whatever the answer
                          LPWSTR raw = nullptr;
                          if (FAILED(args->get_Uri(&raw))) return;
                          const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);
                          CoTaskMemFree(raw);
                          follow(uri, false, gesture_of(*args));
                      });
                  })
                  .Get(),
              &token),
          "Cannot follow the page's new windows");
    refuse_downloads();
}

// Whether the user's click or key press started a navigation.
template <typename Args>
BrowserLaunches::Gesture WebView2Window::gesture_of(Args& args) {
    BOOL user = FALSE;
    if (FAILED(args.get_IsUserInitiated(&user))) return BrowserLaunches::Gesture::unknown;
    return user ? BrowserLaunches::Gesture::user : BrowserLaunches::Gesture::none;
}

// WebView2 says neither which frame started a download nor whether a
// user's click did: nothing is written, from any page.
void WebView2Window::refuse_downloads() {
    ComPtr<ICoreWebView2_4> webview4;
    if (FAILED(webview_.As(&webview4))) return;
    EventRegistrationToken token{};
    check(webview4->add_DownloadStarting(
              handler<ICoreWebView2DownloadStartingEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
                      args->put_Cancel(TRUE);
                      args->put_Handled(TRUE);
                      std::string uri;
                      ComPtr<ICoreWebView2DownloadOperation> download;
                      LPWSTR raw = nullptr;
                      if (SUCCEEDED(args->get_DownloadOperation(&download)) && download &&
                          SUCCEEDED(download->get_Uri(&raw)) && raw != nullptr) {
                          uri = utf8(raw, Conversion::lenient);
                      }
                      CoTaskMemFree(raw);
                      return guarded([&] { say_refusal(refusals::download, uri, [&] { return web_text::refused_download_line(uri); }); });
                  })
                  .Get(),
              &token),
          "Cannot refuse the page's downloads");
}

// True when the navigation may go on in this window.
bool WebView2Window::follow(const std::string& uri, bool in_place, BrowserLaunches::Gesture gesture) {
    switch (host_.navigation(uri)) {
        case Navigation::stay:
            return in_place;
        case Navigation::open_in_browser: {
            const auto decision = launches_.decide(uri, gesture, BrowserLaunches::Clock::now(), refusals_);
            if (!decision.said.empty()) std::cerr << decision.said << std::endl;
            if (!decision.launch) return false;
            // From the task queue, in the page's order: the shell may run a
            // loop of its own (COM, DDE) while it starts the browser, which
            // WebView2 does not support inside its event handlers.
            post([uri] {
                try {
                    system().launch_browser(uri);
                } catch (const std::exception& error) {
                    std::cerr << error.what() << std::endl;
                }
            });
            return false;
        }
        case Navigation::not_a_page:
            say_refusal(refusals::not_a_page, uri, [&] { return web_text::not_a_page_line(uri); });
            return false;
        case Navigation::refuse:
            return false;
    }
    return false;
}

// The top frame shows the app's origin or the shell's own page: any
// other document that got there brings the app's page back.
void WebView2Window::keep_the_app_shown() {
    LPWSTR raw = nullptr;
    if (FAILED(webview_->get_Source(&raw)) || raw == nullptr) return;
    const std::string source = utf8(raw, Conversion::lenient);
    CoTaskMemFree(raw);
    if (host_.navigation(source) == Navigation::stay) return;
    say_refusal(refusals::left_the_app, source, [&] { return web_text::left_the_app_line(source); });
    load_page(start_uri_);
}

void WebView2Window::say_refusal(const RefusalLines::Kind& kind, std::string_view subject,
                              const std::function<std::string()>& line) {
    const auto said = refusals_.refuse(kind, subject, line, RefusalLines::Clock::now());
    if (!said.empty()) std::cerr << said << std::endl;
}

// In development nothing is asked of a server on the page's port that
// another user may own, from any frame.
bool WebView2Window::stranger_could_answer(const std::string& uri) {
    if (!dev_ || host_.navigation(uri) != Navigation::stay) return false;
    const auto why_not = dev_server::stranger_could_answer(uri, windows_listeners::read_listeners(dev_->port), user_);
    if (why_not.empty()) return false;
    say_refusal(refusals::stranger_could_answer, uri,
                [&] { return "Not loading " + web_text::shown_address(uri) + ": " + why_not; });
    return true;
}

}  // namespace tivax::platform::webview2
