// The main window on macOS: an NSWindow holding one WKWebView.
//
// Production pages come from the page folder through the tivax scheme, so the
// page is an origin of its own ("tivax://app") and has no file access. The
// bridge's message handler lives in a content world of its own, so page code
// cannot reach it; who called comes from WebKit's own frame record for the
// message, which page code cannot forge.
//
// What a page may not do here: download (every download decision is
// refused: WebKit does not say whether a user's click started one), show
// another document in the top frame than one of the app's origin or the
// shell's own, start the browser more than a few times a minute
// (BrowserLaunches), or give frames the bridge's scripts.
//
// Every way to end (the close button, Quit in any window state, log-out, a
// scripted quit, SIGTERM/SIGINT/SIGHUP) closes the window through
// request_close(), which stops the event loop so run() returns. The end
// signals stay ignored (and watched) until the process ends, so a repeated
// one changes nothing.
//
// The bridge's message handler is in cocoa_bridge.mm, the app scheme's page
// files in cocoa_scheme.mm.
#import <AppKit/AppKit.h>
#import <CommonCrypto/CommonDigest.h>
#import <CoreServices/CoreServices.h>
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

// dataStoreForIdentifier: (per-folder web data) is declared from the macOS 14
// SDK on; it is still only called on macOS 14 and later.
#if __MAC_OS_X_VERSION_MAX_ALLOWED < 140000
#error "The macOS window needs the macOS 14 SDK or later: build with Xcode 15 or later."
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "browser_launches.hpp"
#include "cocoa_internal.hpp"
#include "dev_server.hpp"
#include "dialog_guard.hpp"
#include "macos_listeners.hpp"
#include "platform.hpp"
#include "reload_backoff.hpp"
#include "web_text.hpp"

namespace tivax::platform::cocoa {
class Window;
}

namespace {

// The same storage folder always names the same WebKit data store.
NSUUID* identifier_for(const std::string& storage_path) {
    unsigned char digest[CC_SHA256_DIGEST_LENGTH];
    CC_SHA256(storage_path.data(), static_cast<CC_LONG>(storage_path.size()), digest);
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x80);  // version 8: derived from a name
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC variant
    return [[NSUUID alloc] initWithUUIDBytes:digest];
}

// WebKit's public API cannot place web data in a chosen folder. From macOS 14
// each storage folder gets a persistent store of its own (kept by WebKit
// under ~/Library/WebKit); before that the app's default store is used, and
// no public API moves its contents over when the Mac is upgraded to 14.
WKWebsiteDataStore* data_store_for(const tivax::platform::LoopSettings& loop) {
    if (loop.private_mode) return [WKWebsiteDataStore nonPersistentDataStore];
    if (@available(macOS 14.0, *)) return [WKWebsiteDataStore dataStoreForIdentifier:identifier_for(loop.storage_path)];
    return [WKWebsiteDataStore defaultDataStore];
}

// [NSApp stop:] takes effect once the current event is handled; this event
// makes sure there is one.
void wake_event_loop() {
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
}

// Log-out, restart and shut-down send the quit event with a reason; a quit
// from the menu, the Dock or a script has none. (Not every session end
// gives a reason: the window also watches the workspace's power-off notice.)
bool quit_event_ends_session() {
    NSAppleEventDescriptor* event = [[NSAppleEventManager sharedAppleEventManager] currentAppleEvent];
    if (event == nil || event.eventClass != static_cast<AEEventClass>(kCoreEventClass) ||
        event.eventID != static_cast<AEEventID>(kAEQuitApplication)) {
        return false;
    }
    const auto reason = static_cast<AEKeyword>(kAEQuitReason);
    return [event attributeDescriptorForKeyword:reason] != nil || [event paramDescriptorForKeyword:reason] != nil;
}

}  // namespace

// The application's, the window's and the web view's delegate in one.
@interface TivaxWindowEvents : NSObject <NSApplicationDelegate, NSWindowDelegate, WKNavigationDelegate, WKUIDelegate>
- (instancetype)initForWindow:(tivax::platform::cocoa::Window*)window;
- (void)detach;
@end

namespace tivax::platform::cocoa {

using web_text::is_address;

class Window final : public platform::Window {
public:
    Window(const WindowSettings& settings, BridgeHost& host) : settings_(settings), host_(host) {
        if (![NSThread isMainThread]) throw std::runtime_error("The window must be created on the main thread");
        if (NSClassFromString(@"WKWebView") == nil) throw std::runtime_error("WebKit cannot be loaded");
        [NSApplication sharedApplication];
        // A bare executable is not a bundled app: without this it gets no
        // Dock icon, no menu bar and no keyboard focus.
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
        install_menu();

        window_ = [[NSWindow alloc]
            initWithContentRect:NSMakeRect(0, 0, settings.width, settings.height)
                      styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                                NSWindowStyleMaskResizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        window_.releasedWhenClosed = NO;
        window_.title = to_ns(settings.title);
        window_.contentMinSize = NSMakeSize(settings.min_width, settings.min_height);
        [window_ center];
        events_ = [[TivaxWindowEvents alloc] initForWindow:this];
        window_.delegate = events_;
        NSApp.delegate = events_;
        bridge_handler_ = [[TivaxBridgeHandler alloc] initWithHost:&host_];
        watch_power_off();
    }

    ~Window() override {
        for (dispatch_source_t source : end_signals_) dispatch_source_cancel(source);
        [[NSWorkspace sharedWorkspace].notificationCenter removeObserver:power_off_observer_];
        [bridge_handler_ detach];
        [page_scheme_ detach];
        [events_ detach];
        *open_ = false;
        NSApp.delegate = nil;
        window_.delegate = nil;
        web_view_.navigationDelegate = nil;
        web_view_.UIDelegate = nil;
        if (window_.visible) [window_ close];
    }

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void run(const LoopSettings& loop) override {
        if (web_view_ != nil || !*open_) throw std::runtime_error("The window has already been shown once");
        @autoreleasepool {
            content_ = [[WKUserContentController alloc] init];
            WKContentWorld* bridge_world = [WKContentWorld worldWithName:@"tivax-bridge"];
            // Frames may not call, and thousands of frames would each pay
            // for the scripts: the top frame alone gets them.
            [content_ addUserScript:[[WKUserScript alloc] initWithSource:to_ns(web_text::isolated_world_forwarding_script("call.request"))
                                                          injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                       forMainFrameOnly:YES
                                                         inContentWorld:bridge_world]];
            [content_ addUserScript:[[WKUserScript alloc] initWithSource:to_ns(host_.page_script(web_text::isolated_world_send_function))
                                                          injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                       forMainFrameOnly:YES
                                                         inContentWorld:WKContentWorld.pageWorld]];
            [content_ addScriptMessageHandlerWithReply:bridge_handler_ contentWorld:bridge_world name:@"tivax"];

            WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
            configuration.userContentController = content_;
            configuration.websiteDataStore = data_store_for(loop);
            if (!is_address(settings_.url)) {
                page_scheme_ = [[TivaxPageScheme alloc] initWithHost:&host_];
                [configuration setURLSchemeHandler:page_scheme_ forURLScheme:@(app_scheme)];
            }
            if (@available(macOS 13.3, *)) {
                // Set on the view below.
            } else if (loop.debug) {
                // Before 13.3 the developer tools follow this preference.
                @try {
                    [configuration.preferences setValue:@YES forKey:@"developerExtrasEnabled"];
                } @catch (NSException* ignored) {
                    (void)ignored;
                }
            }

            web_view_ = [[WKWebView alloc] initWithFrame:window_.contentView.bounds configuration:configuration];
            web_view_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
            web_view_.navigationDelegate = events_;
            web_view_.UIDelegate = events_;
            if (@available(macOS 13.3, *)) web_view_.inspectable = loop.debug;
            window_.contentView = web_view_;
            // Keys (typing, the Edit menu's copy and paste) go to the page
            // without a click first.
            window_.initialFirstResponder = web_view_;
            watch_end_signals();
            load_page();

            [window_ makeKeyAndOrderFront:nil];
            [window_ makeFirstResponder:web_view_];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
            [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
        }
        [NSApp run];
    }

    // WebKit documents no way to end its network process, which holds the
    // page's web data on its way to disk. A fetch of the data store's
    // records is answered by that process after the writes sent before it,
    // so the web view is let go and that answer is waited for.
    bool end_web_session(std::chrono::steady_clock::time_point deadline) override {
        request_close();
        if (web_view_ == nil) return true;
        WKWebsiteDataStore* store = web_view_.configuration.websiteDataStore;
        [web_view_ removeFromSuperview];
        web_view_.navigationDelegate = nil;
        web_view_.UIDelegate = nil;
        web_view_ = nil;
        __block bool answered = false;
        [store fetchDataRecordsOfTypes:[WKWebsiteDataStore allWebsiteDataTypes]
                     completionHandler:^(NSArray<WKWebsiteDataRecord*>* records) {
                       (void)records;
                       answered = true;
                       wake_event_loop();
                     }];
        while (!answered) {
            const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            @autoreleasepool {
                NSEvent* event = [NSApp nextEventMatchingMask:NSEventMaskAny
                                                    untilDate:[NSDate dateWithTimeIntervalSinceNow:left]
                                                       inMode:NSDefaultRunLoopMode
                                                      dequeue:YES];
                if (event != nil) [NSApp sendEvent:event];
            }
        }
        return answered;
    }

    // A sheet on the window. The caller waits here while events, posted tasks
    // and other bridge calls keep being served.
    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override {
        if (!*open_) throw std::runtime_error("The window is closed");
        DialogGuard one_at_a_time(dialog_open_);
        @autoreleasepool {
            const bool folder = kind == DialogKind::choose_folder;
            NSOpenPanel* panel = [NSOpenPanel openPanel];
            panel.canChooseDirectories = folder;
            panel.canChooseFiles = !folder;
            panel.allowsMultipleSelection = NO;
            __block NSModalResponse response = NSModalResponseCancel;
            __block bool answered = false;
            [panel beginSheetModalForWindow:sheet_parent() completionHandler:^(NSModalResponse chosen) {
              response = chosen;
              answered = true;
              // The answer may come from the panel's own process rather than
              // with an event; this one ends the wait below.
              wake_event_loop();
            }];
            while (!answered && *open_) {
                NSEvent* event = [NSApp nextEventMatchingMask:NSEventMaskAny
                                                    untilDate:[NSDate distantFuture]
                                                       inMode:NSDefaultRunLoopMode
                                                      dequeue:YES];
                if (event != nil) [NSApp sendEvent:event];
            }
            if (!*open_) {
                // This loop may have taken the event that ends the main loop.
                wake_event_loop();
                return std::nullopt;
            }
            if (response != NSModalResponseOK) return std::nullopt;
            std::vector<std::string> chosen;
            for (NSURL* url in panel.URLs) chosen.emplace_back(url.fileSystemRepresentation);
            return chosen;
        }
    }

    // Queued on the main run loop in the modal panel's mode as well, so a
    // task also runs while a dialog is open.
    void post(std::function<void()> task) override {
        auto open = open_;
        auto queued = std::make_shared<std::function<void()>>(std::move(task));
        @autoreleasepool {
            CFRunLoopRef main_loop = CFRunLoopGetMain();
            CFRunLoopPerformBlock(main_loop, (__bridge CFTypeRef) @[ NSRunLoopCommonModes, NSModalPanelRunLoopMode ], ^{
              if (!*open) return;
              try {
                  (*queued)();
              } catch (...) {
                  // A task that fails must not unwind through the run loop.
              }
            });
            CFRunLoopWakeUp(main_loop);
        }
    }

    // ---- called by TivaxWindowEvents, on the main thread ----

    bool is_open() const { return *open_; }

    bool should_close() const {
        if (!settings_.confirm_close) return true;
        NSAlert* ask = [[NSAlert alloc] init];
        ask.messageText = [NSString stringWithFormat:@"Close %@?", to_ns(settings_.title)];
        [ask addButtonWithTitle:@"Close"];
        [ask addButtonWithTitle:@"Cancel"];
        return [ask runModal] == NSAlertFirstButtonReturn;
    }

    // The one way to end: sheets are answered as cancelled (so a waiting
    // picker returns), then the window closes and closed() stops the loop.
    // Quit and signals do not ask; later requests find the window gone.
    void request_close() {
        if (!*open_) return;
        for (int sheets = 0; window_.attachedSheet != nil && sheets < 16; ++sheets) {
            [window_ endSheet:window_.attachedSheet returnCode:NSModalResponseCancel];
        }
        [window_ close];
    }

    void closed() {
        if (!*open_) return;
        *open_ = false;
        [bridge_handler_ detach];
        // The controller holds its handlers strongly.
        [content_ removeAllScriptMessageHandlers];
        [NSApp stop:nil];
        wake_event_loop();
    }

    // A quit from the menu, the Dock or a script closes the window and is
    // then cancelled, so run() returns and the launcher shuts down as after
    // the close button. Log-out cannot wait for that: the bridge is shut down
    // and the web data saved here, and AppKit ends the process.
    NSApplicationTerminateReply should_terminate() {
        const bool ending = *session_ending_ || quit_event_ends_session();
        request_close();
        if (!ending) return NSTerminateCancel;
        try {
            end_web_session(host_.shut_down());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Shutting down before log-out failed: %s\n", error.what());
        }
        return NSTerminateNow;
    }

    // Sheets need a visible parent.
    NSWindow* sheet_parent() {
        if (!*open_) return nil;
        if (window_.miniaturized) [window_ deminiaturize:nil];
        return window_;
    }

    // Main-frame navigations and new-window requests (targetFrame nil) go to
    // the bridge's rule; frames below the top load as they like. The shell's
    // own waiting and error pages are let through once each.
    bool allow_navigation(WKNavigationAction* action) {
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
        if (stranger_could_answer(url)) return false;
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
            const auto decision = launches_.decide(address, BrowserLaunches::Gesture::unknown, BrowserLaunches::Clock::now());
            if (!decision.said.empty()) std::fprintf(stderr, "%s\n", decision.said.c_str());
            if (!decision.launch) return false;
            try {
                platform::system().open_in_browser(address);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
            }
            return false;
        }
        if (where != Navigation::stay) return false;
        if (target != nil) return true;
        // No second window: a link with a target loads in this one.
        [web_view_ loadRequest:action.request];
        return false;
    }

    // A failed load of the top frame is one line on the error stream. In
    // development the server may be down or not up yet: a page of its origin
    // that fails to load shows the waiting page, and is tried again every
    // second.
    void load_failed(NSError* error) {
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
    void wait_for_server(NSURL* address, const std::string& reason) {
        if (!waiting_ || ![address isEqual:waiting_for_]) {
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

    // `address`, or in development at `localhost` the same address at the
    // literal loopback host that only this user listens on, chosen anew at
    // each load; the waiting page while there is none.
    void load(NSURL* address) {
        if (dev_) {
            const auto placed = dev_server::place_on_own_listener(
                to_utf8(address.absoluteString), dev_->port, macos_listeners::read_own_listeners(dev_->port),
                dev_server::owner_of_uid(::getuid()));
            if (placed.address.empty()) {
                wait_for_server(address, placed.why_not);
                return;
            }
            // Made from an NSURL's own text with only its host changed.
            NSURL* chosen = [NSURL URLWithString:to_ns(placed.address)];
            if ([address isEqual:page_address_]) page_address_ = chosen;
            if ([address isEqual:waiting_for_]) waiting_for_ = chosen;  // what load_committed waits to see
            address = chosen;
        }
        [web_view_ loadRequest:[NSURLRequest requestWithURL:address]];
    }

    // In development nothing is asked of a server on the page's port that
    // another user may own, from any frame.
    bool stranger_could_answer(NSURL* url) {
        if (!dev_) return false;
        const std::string address = to_utf8(url.absoluteString);
        if (host_.navigation(address) != Navigation::stay) return false;
        const auto why_not = dev_server::stranger_could_answer(address, macos_listeners::read_own_listeners(dev_->port),
                                                               dev_server::owner_of_uid(::getuid()));
        if (why_not.empty()) return false;
        std::fprintf(stderr, "Not loading %s: %s\n", web_text::shown_address(address).c_str(), why_not.c_str());
        return true;
    }

    void refuse_download(NSURL* url) {
        std::fprintf(stderr, "Refused a download of %s: the page may not save files\n",
                     web_text::shown_address(to_utf8(url.absoluteString)).c_str());
    }

    // The top frame shows the app's origin or the shell's own page: any
    // other document that got there brings the app's page back.
    void load_committed(WKWebView* view) {
        if (waiting_ && [view.URL isEqual:waiting_for_]) waiting_ = false;
        if (std::exchange(own_page_committing_, false)) return;
        const std::string address = to_utf8(view.URL.absoluteString);
        if (host_.navigation(address) == Navigation::stay) return;
        std::fprintf(stderr, "The page left the app for %s; showing the app's page again\n",
                     web_text::shown_address(address).c_str());
        load(page_address_);
    }

    // What WebKit cannot show it would only offer to download: refused. A
    // top-frame answer of 400 or more is said on the error stream; in
    // production the page stays (a development server's error page helps).
    bool allow_response(WKNavigationResponse* answer) {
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

    // Reload with a growing pause; after too many deaths in a short time show
    // an error page instead of reloading for ever.
    void page_process_ended() {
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

private:
    // Copy, paste and the other editing keys reach the page through the
    // Edit menu's actions. Quit goes to terminate:, which works whatever
    // state the window is in, minimised included.
    static void install_menu() {
        NSMenu* bar = [[NSMenu alloc] init];
        NSMenuItem* app_item = [[NSMenuItem alloc] init];
        NSMenu* app_menu = [[NSMenu alloc] init];
        [app_menu addItemWithTitle:@"Hide Tivax" action:@selector(hide:) keyEquivalent:@"h"];
        [app_menu addItem:[NSMenuItem separatorItem]];
        [app_menu addItemWithTitle:@"Quit Tivax" action:@selector(terminate:) keyEquivalent:@"q"];
        app_item.submenu = app_menu;
        [bar addItem:app_item];

        NSMenuItem* edit_item = [[NSMenuItem alloc] init];
        NSMenu* edit_menu = [[NSMenu alloc] initWithTitle:@"Edit"];
        [edit_menu addItemWithTitle:@"Undo" action:@selector(undo:) keyEquivalent:@"z"];
        [edit_menu addItemWithTitle:@"Redo" action:@selector(redo:) keyEquivalent:@"Z"];
        [edit_menu addItem:[NSMenuItem separatorItem]];
        [edit_menu addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
        [edit_menu addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
        [edit_menu addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
        [edit_menu addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
        edit_item.submenu = edit_menu;
        [bar addItem:edit_item];

        NSMenuItem* window_item = [[NSMenuItem alloc] init];
        NSMenu* window_menu = [[NSMenu alloc] initWithTitle:@"Window"];
        [window_menu addItemWithTitle:@"Minimize" action:@selector(performMiniaturize:) keyEquivalent:@"m"];
        window_item.submenu = window_menu;
        [bar addItem:window_item];
        NSApp.mainMenu = bar;
        NSApp.windowsMenu = window_menu;
    }

    // The signals are ignored and watched from the main queue instead, so
    // nothing runs inside a signal handler and a repeated signal only finds
    // the window already closing.
    void watch_end_signals() {
        for (int number : {SIGTERM, SIGINT, SIGHUP}) {
            dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(number),
                                                              0, dispatch_get_main_queue());
            dispatch_source_set_event_handler(source, ^{
              request_close();
            });
            std::signal(number, SIG_IGN);
            dispatch_resume(source);
            end_signals_.push_back(source);
        }
    }

    // Posted when the user asks to log out, restart or shut down: from then
    // on a quit is the session's end, with or without a reason in the event.
    void watch_power_off() {
        auto ending = session_ending_;
        power_off_observer_ = [[NSWorkspace sharedWorkspace].notificationCenter
            addObserverForName:NSWorkspaceWillPowerOffNotification
                        object:nil
                         queue:[NSOperationQueue mainQueue]
                    usingBlock:^(NSNotification* notification) {
                      (void)notification;
                      *ending = true;
                    }];
    }

    // Production: the page folder served at the app origin, index.html at
    // its root. Development at `localhost`: a literal address, chosen at each
    // load, of a listener that belongs to this user.
    void load_page() {
        std::string start = web_text::start_address(settings_.url);
        dev_ = dev_server::localhost_server(start);
        if (dev_) start = dev_->text();
        page_address_ = [NSURL URLWithString:to_ns(start)];
        if (page_address_ == nil) throw std::runtime_error("The page cannot be opened at an address: " + settings_.url);
        load(page_address_);
    }

    void show_own_page(const std::string& html) {
        own_page_pending_ = true;
        [web_view_ loadHTMLString:to_ns(html) baseURL:nil];
    }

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
    std::vector<dispatch_source_t> end_signals_;
    id<NSObject> power_off_observer_ = nil;
    std::shared_ptr<bool> session_ending_ = std::make_shared<bool>(false);
    ReloadBackoff backoff_;
    bool own_page_pending_ = false;
    bool own_page_committing_ = false;
    BrowserLaunches launches_;
    bool waiting_ = false;
    bool retry_pending_ = false;
    // Main thread only; shared with tasks still queued after the window goes.
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
    bool dialog_open_ = false;
};

}  // namespace tivax::platform::cocoa

@implementation TivaxWindowEvents {
    tivax::platform::cocoa::Window* _window;
}

- (instancetype)initForWindow:(tivax::platform::cocoa::Window*)window {
    if ((self = [super init])) _window = window;
    return self;
}

- (void)detach {
    _window = nullptr;
}

// NSApplicationDelegate

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    return _window != nullptr ? _window->should_terminate() : NSTerminateNow;
}

// NSWindowDelegate

- (BOOL)windowShouldClose:(NSWindow*)sender {
    (void)sender;
    return _window == nullptr || _window->should_close();
}

- (void)windowWillClose:(NSNotification*)notification {
    (void)notification;
    if (_window != nullptr) _window->closed();
}

// WKNavigationDelegate

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    (void)webView;
    const bool allow = _window != nullptr && _window->is_open() && _window->allow_navigation(action);
    decisionHandler(allow ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)navigationResponse
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler {
    (void)webView;
    const bool allow = _window == nullptr || _window->allow_response(navigationResponse);
    decisionHandler(allow ? WKNavigationResponsePolicyAllow : WKNavigationResponsePolicyCancel);
}

- (void)webView:(WKWebView*)webView didFailProvisionalNavigation:(WKNavigation*)navigation withError:(NSError*)error {
    (void)webView;
    (void)navigation;
    if (_window != nullptr) _window->load_failed(error);
}

- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation {
    (void)navigation;
    if (_window != nullptr) _window->load_committed(webView);
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    (void)webView;
    if (_window != nullptr) _window->page_process_ended();
}

// WKUIDelegate: window.open and links with a target never make a window.

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
    (void)webView;
    (void)configuration;
    (void)features;
    if (_window != nullptr && _window->is_open()) (void)_window->allow_navigation(action);
    return nil;
}

// JavaScript alert, confirm and prompt, and <input type=file>, as sheets on
// the window. WebKit needs every completion handler called exactly once; a
// closing window answers as if cancelled.

- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
    (void)webView;
    (void)frame;
    NSWindow* parent = _window != nullptr ? _window->sheet_parent() : nil;
    if (parent == nil) {
        completionHandler();
        return;
    }
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = message;
    [alert addButtonWithTitle:@"OK"];
    [alert beginSheetModalForWindow:parent completionHandler:^(NSModalResponse response) {
      (void)response;
      completionHandler();
    }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler {
    (void)webView;
    (void)frame;
    NSWindow* parent = _window != nullptr ? _window->sheet_parent() : nil;
    if (parent == nil) {
        completionHandler(NO);
        return;
    }
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = message;
    [alert addButtonWithTitle:@"OK"];
    [alert addButtonWithTitle:@"Cancel"];
    [alert beginSheetModalForWindow:parent completionHandler:^(NSModalResponse response) {
      completionHandler(response == NSAlertFirstButtonReturn);
    }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptTextInputPanelWithPrompt:(NSString*)prompt
                              defaultText:(NSString*)defaultText
                         initiatedByFrame:(WKFrameInfo*)frame
                        completionHandler:(void (^)(NSString* result))completionHandler {
    (void)webView;
    (void)frame;
    NSWindow* parent = _window != nullptr ? _window->sheet_parent() : nil;
    if (parent == nil) {
        completionHandler(nil);
        return;
    }
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = prompt;
    [alert addButtonWithTitle:@"OK"];
    [alert addButtonWithTitle:@"Cancel"];
    NSTextField* field = [[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, 320, 24)];
    field.stringValue = defaultText != nil ? defaultText : @"";
    alert.accessoryView = field;
    alert.window.initialFirstResponder = field;
    [alert beginSheetModalForWindow:parent completionHandler:^(NSModalResponse response) {
      completionHandler(response == NSAlertFirstButtonReturn ? field.stringValue : nil);
    }];
}

- (void)webView:(WKWebView*)webView
    runOpenPanelWithParameters:(WKOpenPanelParameters*)parameters
              initiatedByFrame:(WKFrameInfo*)frame
             completionHandler:(void (^)(NSArray<NSURL*>* URLs))completionHandler {
    (void)webView;
    (void)frame;
    NSWindow* parent = _window != nullptr ? _window->sheet_parent() : nil;
    if (parent == nil) {
        completionHandler(nil);
        return;
    }
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.canChooseFiles = YES;
    panel.canChooseDirectories = parameters.allowsDirectories;
    panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
    [panel beginSheetModalForWindow:parent completionHandler:^(NSModalResponse response) {
      completionHandler(response == NSModalResponseOK ? panel.URLs : nil);
    }];
}

@end

namespace tivax::platform {

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<cocoa::Window>(settings, host);
}

}  // namespace tivax::platform
