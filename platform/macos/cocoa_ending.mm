// How the macOS window ends.
//
// Every way to end (the close button, Quit in any window state, log-out, a
// scripted quit, SIGTERM/SIGINT/SIGHUP) closes the window through
// request_close(), which stops the event loop so run() returns. The end
// signals stay ignored (and watched) until the process ends, so a repeated
// one changes nothing.
#import <AppKit/AppKit.h>
#import <CoreServices/CoreServices.h>
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>

#include "cocoa_window.hpp"
#include "platform.hpp"

namespace {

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

namespace tivax::platform::cocoa {

Window::~Window() {
    copies_.reset();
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

// WebKit documents no way to end its network process, which holds the
// page's web data on its way to disk. A fetch of the data store's
// records is answered by that process after the writes sent before it,
// so the web view is let go and that answer is waited for.
bool Window::end_web_session(std::chrono::steady_clock::time_point deadline) {
    request_close();
    if (web_view_ == nil) return true;
    // Once the web view goes, nothing else may hold the store, and ARC may
    // release a local after its last use: a store released before it
    // answers never answers, and every quit would wait until the deadline.
    __attribute__((objc_precise_lifetime)) WKWebsiteDataStore* store = web_view_.configuration.websiteDataStore;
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

bool Window::should_close() const {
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
void Window::request_close() {
    if (!*open_) return;
    for (int sheets = 0; window_.attachedSheet != nil && sheets < 16; ++sheets) {
        [window_ endSheet:window_.attachedSheet returnCode:NSModalResponseCancel];
    }
    [window_ close];
}

void Window::closed() {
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
NSApplicationTerminateReply Window::should_terminate() {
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

// The signals are ignored and watched from the main queue instead, so
// nothing runs inside a signal handler and a repeated signal only finds
// the window already closing.
void Window::watch_end_signals() {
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
void Window::watch_power_off() {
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

}  // namespace tivax::platform::cocoa
