// The main window on macOS: an NSWindow holding one WKWebView.
//
// The bridge's message handler lives in a content world of its own, so page
// code cannot reach it. The page world talks to a forwarding script in that
// world through CustomEvents on the shared document. Who called comes from
// WebKit's own frame record for the message, which page code cannot forge.
#import <AppKit/AppKit.h>
#import <CommonCrypto/CommonDigest.h>
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dialog_guard.hpp"
#include "platform.hpp"
#include "web_text.hpp"

namespace {

using tivax::platform::BridgeHost;
using tivax::platform::Caller;
using tivax::platform::Outcome;

NSString* to_ns(const std::string& text) {
    NSString* result = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    // Latin-1 takes any bytes, so a message is never lost to bad UTF-8.
    if (result == nil) {
        result = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSISOLatin1StringEncoding];
    }
    return result;
}

std::string to_utf8(NSString* text) {
    const char* bytes = text != nil ? text.UTF8String : nullptr;
    return bytes != nullptr ? bytes : "";
}


Caller caller_of(WKFrameInfo* frame) {
    Caller caller;
    caller.top_frame = [frame isMainFrame];
    caller.href = to_utf8(frame.request.URL.absoluteString);
    WKSecurityOrigin* origin = frame.securityOrigin;
    const std::string scheme = to_utf8(origin.protocol);
    if (scheme.empty()) {
        caller.origin = "null";
    } else {
        caller.origin = scheme + "://" + to_utf8(origin.host);
        if (origin.port != 0) caller.origin += ":" + std::to_string(origin.port);
    }
    return caller;
}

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
// under ~/Library/WebKit); before that the app's default store is used.
WKWebsiteDataStore* data_store_for(const tivax::platform::LoopSettings& loop) {
    if (loop.private_mode) return [WKWebsiteDataStore nonPersistentDataStore];
    if (@available(macOS 14.0, *)) return [WKWebsiteDataStore dataStoreForIdentifier:identifier_for(loop.storage_path)];
    return [WKWebsiteDataStore defaultDataStore];
}

}  // namespace

@interface TivaxBridgeHandler : NSObject <WKScriptMessageHandlerWithReply>
- (instancetype)initWithHost:(BridgeHost*)host;
- (void)detach;
@end

@implementation TivaxBridgeHandler {
    BridgeHost* _host;
}

- (instancetype)initWithHost:(BridgeHost*)host {
    if ((self = [super init])) _host = host;
    return self;
}

- (void)detach {
    _host = nullptr;
}

- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
    (void)userContentController;
    if (_host == nullptr) {
        replyHandler(nil, @"The window is closing");
        return;
    }
    if (![message.body isKindOfClass:[NSString class]]) {
        replyHandler(nil, @"The bridge received a malformed call");
        return;
    }
    NSString* body = message.body;
    const std::string request = to_utf8(body);
    const Caller caller = caller_of(message.frameInfo);
    void (^reply)(id, NSString*) = [replyHandler copy];
    auto settled = std::make_shared<bool>(false);
    auto settle = [reply, settled](Outcome outcome) {
        if (*settled) return;
        *settled = true;
        if (outcome.ok) {
            reply(to_ns(outcome.value), nil);
        } else {
            reply(nil, to_ns(outcome.value));
        }
    };
    // No C++ exception may unwind into WebKit.
    try {
        _host->handle(request, caller, settle);
    } catch (const std::exception& error) {
        settle({false, error.what()});
    } catch (...) {
        settle({false, "The bridge call failed"});
    }
}

@end

@interface TivaxWindowDelegate : NSObject <NSWindowDelegate>
- (instancetype)initWithConfirm:(BOOL)confirm title:(NSString*)title onClose:(std::function<void()>)onClose;
@end

@implementation TivaxWindowDelegate {
    BOOL _confirm;
    NSString* _title;
    std::function<void()> _onClose;
}

- (instancetype)initWithConfirm:(BOOL)confirm title:(NSString*)title onClose:(std::function<void()>)onClose {
    if ((self = [super init])) {
        _confirm = confirm;
        _title = title;
        _onClose = std::move(onClose);
    }
    return self;
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
    if (!_confirm) return YES;
    NSAlert* ask = [[NSAlert alloc] init];
    ask.messageText = [NSString stringWithFormat:@"Close %@?", _title];
    [ask addButtonWithTitle:@"Close"];
    [ask addButtonWithTitle:@"Cancel"];
    (void)sender;
    return [ask runModal] == NSAlertFirstButtonReturn;
}

- (void)windowWillClose:(NSNotification*)notification {
    (void)notification;
    if (_onClose) _onClose();
}

@end

// In development the page's server may start after the shell: a failed first
// load shows a short waiting page and tries the address again every second.
@interface TivaxRetryingNavigation : NSObject <WKNavigationDelegate>
- (instancetype)initWithAddress:(NSURL*)address;
@end

@implementation TivaxRetryingNavigation {
    NSURL* _address;
    BOOL _waiting;
    BOOL _retryPending;
}

- (instancetype)initWithAddress:(NSURL*)address {
    if ((self = [super init])) _address = address;
    return self;
}

- (void)webView:(WKWebView*)webView didFailProvisionalNavigation:(WKNavigation*)navigation withError:(NSError*)error {
    (void)navigation;
    if ([error.domain isEqualToString:NSURLErrorDomain] && error.code == NSURLErrorCancelled) return;
    NSURL* failing = error.userInfo[NSURLErrorFailingURLErrorKey];
    if (failing != nil && ![failing isEqual:_address]) return;
    // A failed load leaves the waiting page in place, so it is drawn once.
    if (!_waiting) {
        _waiting = YES;
        [webView loadHTMLString:to_ns(tivax::platform::web_text::waiting_page(to_utf8(_address.absoluteString))) baseURL:nil];
    }
    if (_retryPending) return;
    _retryPending = YES;
    __weak WKWebView* view = webView;
    __weak TivaxRetryingNavigation* weakSelf = self;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(NSEC_PER_SEC)), dispatch_get_main_queue(), ^{
        TivaxRetryingNavigation* strongSelf = weakSelf;
        if (strongSelf == nil) return;
        strongSelf->_retryPending = NO;
        [view loadRequest:[NSURLRequest requestWithURL:strongSelf->_address]];
    });
}

- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation {
    (void)navigation;
    if ([webView.URL isEqual:_address]) _waiting = NO;
}

@end

namespace tivax::platform {
namespace {

using web_text::is_address;

class CocoaWindow final : public Window {
public:
    CocoaWindow(const WindowSettings& settings, BridgeHost& host) : settings_(settings), host_(host) {
        if (![NSThread isMainThread]) throw std::runtime_error("The window must be created on the main thread");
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
        window_delegate_ = [[TivaxWindowDelegate alloc] initWithConfirm:settings.confirm_close
                                                                  title:to_ns(settings.title)
                                                                onClose:[this] { closed(); }];
        window_.delegate = window_delegate_;
        bridge_handler_ = [[TivaxBridgeHandler alloc] initWithHost:&host_];
    }

    ~CocoaWindow() override {
        [bridge_handler_ detach];
        *open_ = false;
        window_.delegate = nil;
        web_view_.navigationDelegate = nil;
        if (window_.visible) [window_ close];
    }

    CocoaWindow(const CocoaWindow&) = delete;
    CocoaWindow& operator=(const CocoaWindow&) = delete;

    void run(const LoopSettings& loop) override {
        if (web_view_ != nil || !*open_) throw std::runtime_error("The window has already been shown once");
        @autoreleasepool {
            content_ = [[WKUserContentController alloc] init];
            WKContentWorld* bridge_world = [WKContentWorld worldWithName:@"tivax-bridge"];
            [content_ addUserScript:[[WKUserScript alloc] initWithSource:to_ns(web_text::isolated_world_forwarding_script("call.request"))
                                                          injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                       forMainFrameOnly:NO
                                                         inContentWorld:bridge_world]];
            [content_ addUserScript:[[WKUserScript alloc] initWithSource:to_ns(host_.page_script(web_text::isolated_world_send_function))
                                                          injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                                       forMainFrameOnly:NO
                                                         inContentWorld:WKContentWorld.pageWorld]];
            [content_ addScriptMessageHandlerWithReply:bridge_handler_ contentWorld:bridge_world name:@"tivax"];

            WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
            configuration.userContentController = content_;
            configuration.websiteDataStore = data_store_for(loop);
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
            if (@available(macOS 13.3, *)) web_view_.inspectable = loop.debug;
            window_.contentView = web_view_;
            load_page();

            [window_ makeKeyAndOrderFront:nil];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
            [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
        }
        [NSApp run];
    }

    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override {
        if (!*open_) throw std::runtime_error("The window is closed");
        DialogGuard one_at_a_time(dialog_open_);
        @autoreleasepool {
            const bool folder = kind == DialogKind::choose_folder;
            NSOpenPanel* panel = [NSOpenPanel openPanel];
            panel.canChooseDirectories = folder;
            panel.canChooseFiles = !folder;
            panel.allowsMultipleSelection = NO;
            // App-modal: the main window takes no input while it is open,
            // yet bridge calls and posted tasks keep being served.
            if ([panel runModal] != NSModalResponseOK) return std::nullopt;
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

private:
    // Copy, paste and the other editing keys reach the page through the
    // Edit menu's actions; the Quit item closes the window like its button.
    static void install_menu() {
        NSMenu* bar = [[NSMenu alloc] init];
        NSMenuItem* app_item = [[NSMenuItem alloc] init];
        NSMenu* app_menu = [[NSMenu alloc] init];
        [app_menu addItemWithTitle:@"Quit Tivax" action:@selector(performClose:) keyEquivalent:@"q"];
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
        NSApp.mainMenu = bar;
    }

    void load_page() {
        if (!is_address(settings_.url)) {
            NSURL* page = [NSURL fileURLWithPath:to_ns(settings_.url)];
            [web_view_ loadFileURL:page allowingReadAccessToURL:[page URLByDeletingLastPathComponent]];
            return;
        }
        NSURL* address = [NSURL URLWithString:to_ns(settings_.url)];
        if (address == nil) throw std::runtime_error("The page address is not valid: " + settings_.url);
        navigation_ = [[TivaxRetryingNavigation alloc] initWithAddress:address];
        web_view_.navigationDelegate = navigation_;
        [web_view_ loadRequest:[NSURLRequest requestWithURL:address]];
    }

    // The close button's event is being handled here; stop: takes effect
    // once an event finishes, and the posted one makes sure there is one.
    void closed() {
        *open_ = false;
        [bridge_handler_ detach];
        // The controller holds its handlers strongly.
        [content_ removeAllScriptMessageHandlers];
        [NSApp stop:nil];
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

    WindowSettings settings_;
    BridgeHost& host_;
    NSWindow* window_ = nil;
    WKWebView* web_view_ = nil;
    WKUserContentController* content_ = nil;
    TivaxWindowDelegate* window_delegate_ = nil;
    TivaxBridgeHandler* bridge_handler_ = nil;
    TivaxRetryingNavigation* navigation_ = nil;
    // Main thread only; shared with tasks still queued after the window goes.
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
    bool dialog_open_ = false;
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<CocoaWindow>(settings, host);
}

}  // namespace tivax::platform
