// Later copies' requests to show the window on macOS: taken on the Unix
// socket of posix_copies.hpp (in the user's own temporary folder) while the
// window is shown, and answered by unhiding the app, deminiaturising the
// window and activating the app (macOS 14 and later: cooperatively, the
// asking copy yielded first). Activation tokens are a Linux matter and are
// not used here. Written from Apple's documentation; not compiled here.
#import <AppKit/AppKit.h>


#include "cocoa_window.hpp"

namespace tivax::platform::cocoa {

void Window::answer_copies(std::function<bool(const std::string& request)> answer) {
    answer_copies_ = std::move(answer);
}

void Window::listen_for_copies() {
    copies_ = posix::listen_for_copies([this](std::function<void()> task) { post(std::move(task)); }, answer_copies_);
}

bool Window::bring_to_front(const std::string& /*activation*/) {
    if (!*open_ || window_ == nil) return false;
    @autoreleasepool {
        [NSApp unhide:nil];
        if (window_.miniaturized) [window_ deminiaturize:nil];
        [window_ makeKeyAndOrderFront:nil];
        if (@available(macOS 14.0, *)) {
            [NSApp activate];
        } else {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
            [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
        }
    }
    return true;
}

}  // namespace tivax::platform::cocoa
