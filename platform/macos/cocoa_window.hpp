// The main window on macOS, shared by the files that implement it: the
// window and its web view (cocoa_window.mm), page calls and the NSString
// conversions (cocoa_bridge_calls.mm), loading the page and the development
// server's waiting page (cocoa_page_loading.mm), where the page may go and
// the browser (cocoa_navigation.mm), the app scheme's page files
// (cocoa_page_stream.mm), the file dialog (cocoa_file_dialog.mm), the
// ending sequence (cocoa_ending.mm) and later copies' requests to show the
// window (cocoa_copies.mm). Objective-C++ only.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_launches.hpp"
#include "dev_server.hpp"
#include "platform.hpp"
#include "posix_copies.hpp"
#include "refusal_lines.hpp"
#include "reload_backoff.hpp"

namespace tivax::platform::cocoa {

class Window;

// UTF-8 to NSString; bytes that are not UTF-8 are read as Latin-1.
NSString* to_ns(const std::string& text);
// NSString to UTF-8; nil gives "".
std::string to_utf8(NSString* text);

// [NSApp stop:] takes effect once the current event is handled; this event
// makes sure there is one.
void wake_event_loop();

}  // namespace tivax::platform::cocoa

@interface TivaxBridgeHandler : NSObject <WKScriptMessageHandlerWithReply>
- (instancetype)initWithHost:(tivax::platform::BridgeHost*)host;
- (void)detach;
@end

@interface TivaxPageScheme : NSObject <WKURLSchemeHandler>
- (instancetype)initWithHost:(tivax::platform::BridgeHost*)host;
- (void)detach;
@end

// The application's, the window's and the web view's delegate in one.
@interface TivaxWindowEvents : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
- (instancetype)initForWindow:(tivax::platform::cocoa::Window*)window;
- (void)detach;
@end

namespace tivax::platform::cocoa {

class Window final : public platform::Window {
public:
    Window(const WindowSettings& settings, BridgeHost& host);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void run(const LoopSettings& loop) override;
    bool end_web_session(std::chrono::steady_clock::time_point deadline) override;
    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override;
    void post(std::function<void()> task) override;
    void answer_copies(std::function<bool(const std::string& request)> answer) override;
    bool bring_to_front(const std::string& activation) override;

    // ---- called by TivaxWindowEvents, on the main thread ----

    bool is_open() const { return *open_; }
    bool should_close() const;
    void request_close();
    void closed();
    NSApplicationTerminateReply should_terminate();
    NSWindow* sheet_parent();
    void decide_navigation(WKNavigationAction* action, void (^decide)(WKNavigationActionPolicy));
    void load_failed(NSError* error);
    // `said`: the caller has said why on the error stream already.
    void wait_for_server(NSURL* address, const std::string& reason, bool said = false);
    void load(NSURL* address);
    void refuse_download(NSURL* url);
    void say_refusal(const RefusalLines::Kind& kind, std::string_view subject,
                     const std::function<std::string()>& line);
    void load_committed(WKWebView* view);
    bool allow_response(WKNavigationResponse* answer);
    void page_process_ended();

private:
    using Listeners = std::vector<dev_server::Listener>;

    static void install_menu();
    void scan_own_listeners(void (^then)(const Listeners& listeners));
    bool asks_dev_server(NSURL* url);
    bool allow_navigation(WKNavigationAction* action, const Listeners& listeners);
    bool stranger_could_answer(NSURL* url, const Listeners& listeners);
    void load_placed(NSURL* address, const Listeners& listeners);
    void watch_end_signals();
    void watch_power_off();
    void load_page();
    void show_own_page(const std::string& html);
    void watch_dev_server(std::uint64_t round);
    void listen_for_copies();  // cocoa_copies.mm

    WindowSettings settings_;
    BridgeHost& host_;
    NSWindow* window_ = nil;
    WKWebView* web_view_ = nil;
    WKUserContentController* content_ = nil;
    TivaxWindowEvents* events_ = nil;
    TivaxBridgeHandler* bridge_handler_ = nil;
    TivaxPageScheme* page_scheme_ = nil;
    NSURL* page_address_ = nil;
    NSURL* waiting_for_ = nil;  // development: the page to load once the server answers
    std::optional<dev_server::Address> dev_;  // development at localhost: loaded from a literal address
    // Development: each scan of this user's listeners, in order, off the main thread.
    dispatch_queue_t listener_scans_ = dispatch_queue_create("tivax.listener-scans", DISPATCH_QUEUE_SERIAL);
    std::vector<dispatch_source_t> end_signals_;
    id<NSObject> power_off_observer_ = nil;
    std::shared_ptr<bool> session_ending_ = std::make_shared<bool>(false);
    ReloadBackoff backoff_;
    bool own_page_pending_ = false;
    bool own_page_committing_ = false;
    BrowserLaunches launches_;
    RefusalLines refusals_;  // every refusal line of the window goes through it
    bool waiting_ = false;
    bool retry_pending_ = false;
    // Development: the socket table is watched while the server's page is
    // shown; a new round ends the one before.
    bool watching_ = false;
    std::uint64_t watch_round_ = 0;
    // Main thread only; shared with tasks still queued after the window goes.
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
    bool dialog_open_ = false;
    std::function<bool(const std::string&)> answer_copies_;
    // Last: its thread posts to this window, so it goes first.
    std::unique_ptr<posix::CopyListener> copies_;
};

}  // namespace tivax::platform::cocoa
