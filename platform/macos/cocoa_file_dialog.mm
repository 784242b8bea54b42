// The file and folder picker of the macOS window: one at a time, a sheet on
// the window, and answered as cancelled when the window closes
// (cocoa_ending.mm).
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cocoa_window.hpp"
#include "dialog_guard.hpp"
#include "platform.hpp"

namespace tivax::platform::cocoa {

// A sheet on the window. The caller waits here while events, posted tasks
// and other bridge calls keep being served.
std::optional<std::vector<std::string>> Window::open_dialog(DialogKind kind) {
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

// Sheets need a visible parent.
NSWindow* Window::sheet_parent() {
    if (!*open_) return nil;
    if (window_.miniaturized) [window_ deminiaturize:nil];
    return window_;
}

}  // namespace tivax::platform::cocoa
