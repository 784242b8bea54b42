// The main window on macOS: an NSWindow holding one WKWebView.
//
// Production pages come from the page folder through the tivax scheme, so the
// page is an origin of its own ("tivax://app") and has no file access. The
// bridge's message handler lives in a content world of its own, so page code
// cannot reach it; who called comes from WebKit's own frame record for the
// message, which page code cannot forge.
//
// The files beside this one: see cocoa_window.hpp.
#import <AppKit/AppKit.h>
#import <CommonCrypto/CommonDigest.h>
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

// dataStoreForIdentifier: (per-folder web data) is declared from the macOS 14
// SDK on; it is still only called on macOS 14 and later.
#if __MAC_OS_X_VERSION_MAX_ALLOWED < 140000
#error "The macOS window needs the macOS 14 SDK or later: build with Xcode 15 or later."
#endif

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cocoa_window.hpp"
#include "platform.hpp"
#include "web_text.hpp"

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

void add_item(NSMenu* menu, NSString* title, SEL action, NSString* key,
              NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
    [menu addItemWithTitle:title action:action keyEquivalent:key].keyEquivalentModifierMask = modifiers;
}

NSMenu* add_menu(NSMenu* bar, NSString* title) {
    NSMenuItem* holder = [[NSMenuItem alloc] init];
    NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
    holder.submenu = menu;
    [bar addItem:holder];
    return menu;
}

}  // namespace

namespace tivax::platform::cocoa {

using web_text::is_address;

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

Window::Window(const WindowSettings& settings, BridgeHost& host) : settings_(settings), host_(host) {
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
    // What View > Enter Full Screen asks for.
    window_.collectionBehavior |= NSWindowCollectionBehaviorFullScreenPrimary;
    [window_ center];
    events_ = [[TivaxWindowEvents alloc] initForWindow:this];
    window_.delegate = events_;
    NSApp.delegate = events_;
    bridge_handler_ = [[TivaxBridgeHandler alloc] initWithHost:&host_];
    watch_power_off();
}

void Window::run(const LoopSettings& loop) {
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
        listen_for_copies();
    }
    [NSApp run];
    copies_.reset();
}

// Queued on the main run loop in the modal panel's mode as well, so a
// task also runs while a dialog is open.
void Window::post(std::function<void()> task) {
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

// The menus every Mac app has, each item sent to AppKit's own action with
// no target, so the responder chain finds who answers it. Copy, paste and
// the other editing keys reach the page through the Edit menu's actions.
// Quit goes to terminate:, which works whatever state the window is in,
// minimised included; Close (Cmd+W) to the window's performClose:, the same
// path as its close button, which ends the program.
void Window::install_menu() {
    NSMenu* bar = [[NSMenu alloc] init];
    NSMenu* app_menu = add_menu(bar, @"Tivax");
    add_item(app_menu, @"About Tivax", @selector(orderFrontStandardAboutPanel:), @"", 0);
    [app_menu addItem:[NSMenuItem separatorItem]];
    add_item(app_menu, @"Hide Tivax", @selector(hide:), @"h");
    add_item(app_menu, @"Hide Others", @selector(hideOtherApplications:), @"h",
             NSEventModifierFlagOption | NSEventModifierFlagCommand);
    add_item(app_menu, @"Show All", @selector(unhideAllApplications:), @"", 0);
    [app_menu addItem:[NSMenuItem separatorItem]];
    add_item(app_menu, @"Quit Tivax", @selector(terminate:), @"q");

    NSMenu* file_menu = add_menu(bar, @"File");
    add_item(file_menu, @"Close", @selector(performClose:), @"w");

    NSMenu* edit_menu = add_menu(bar, @"Edit");
    add_item(edit_menu, @"Undo", @selector(undo:), @"z");
    add_item(edit_menu, @"Redo", @selector(redo:), @"Z");
    [edit_menu addItem:[NSMenuItem separatorItem]];
    add_item(edit_menu, @"Cut", @selector(cut:), @"x");
    add_item(edit_menu, @"Copy", @selector(copy:), @"c");
    add_item(edit_menu, @"Paste", @selector(paste:), @"v");
    add_item(edit_menu, @"Select All", @selector(selectAll:), @"a");

    // AppKit retitles the item "Exit Full Screen" while the window is so.
    NSMenu* view_menu = add_menu(bar, @"View");
    add_item(view_menu, @"Enter Full Screen", @selector(toggleFullScreen:), @"f",
             NSEventModifierFlagControl | NSEventModifierFlagCommand);

    // AppKit lists the window below these.
    NSMenu* window_menu = add_menu(bar, @"Window");
    add_item(window_menu, @"Minimize", @selector(performMiniaturize:), @"m");
    add_item(window_menu, @"Zoom", @selector(performZoom:), @"", 0);
    NSApp.mainMenu = bar;
    NSApp.windowsMenu = window_menu;
}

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

// Nothing of the window is restored at the next start; saying so stops
// AppKit's warning at every launch on macOS 14 and later.
- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
    (void)app;
    return YES;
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
    if (_window == nullptr || !_window->is_open()) {
        decisionHandler(WKNavigationActionPolicyCancel);
        return;
    }
    _window->decide_navigation(action, decisionHandler);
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
    if (_window != nullptr && _window->is_open()) {
        _window->decide_navigation(action, ^(WKNavigationActionPolicy policy) {
          (void)policy;
        });
    }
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
