// The smallest WKWebView window that loads a page, and a script message
// handler that answers at once: what the shell is compared with on macOS.
//
//   bare_wkwebview <page file or address>                show the page until ended
//   bare_wkwebview <page file or address> roundtrip <n>  answer n calls to "bare", print
//                                                        the intervals between them, and exit
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "round_trips.hpp"

namespace {

using bench::Clock;

std::size_t wanted = 0;
std::vector<Clock::time_point> arrivals;

void report() {
    bench::print_round_trips(arrivals);
    std::exit(0);
}

}  // namespace

@interface BareHandler : NSObject <WKScriptMessageHandlerWithReply>
@end

@implementation BareHandler
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler {
    arrivals.push_back(Clock::now());
    replyHandler([NSNull null], nil);
    if (arrivals.size() == wanted) report();
}
@end

int main(int argc, const char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_wkwebview <page file or address> [roundtrip <n>]\n");
        return 2;
    }
    if (argc >= 4 && std::string(argv[2]) == "roundtrip") wanted = std::strtoul(argv[3], nullptr, 10);
    @autoreleasepool {
        NSApplication* app = [NSApplication sharedApplication];
        [app setActivationPolicy:NSApplicationActivationPolicyRegular];
        WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
        BareHandler* handler = [[BareHandler alloc] init];
        if (wanted > 0) {
            [configuration.userContentController addScriptMessageHandlerWithReply:handler
                                                                     contentWorld:WKContentWorld.pageWorld
                                                                             name:@"bare"];
        }
        NSWindow* window = [[NSWindow alloc]
            initWithContentRect:NSMakeRect(0, 0, 1200, 900)
                      styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        WKWebView* view = [[WKWebView alloc] initWithFrame:window.contentView.bounds configuration:configuration];
        window.contentView = view;
        NSString* page = [NSString stringWithUTF8String:argv[1]];
        if ([page containsString:@"://"]) {
            [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:page]]];
        } else {
            NSURL* file = [NSURL fileURLWithPath:page];
            [view loadFileURL:file allowingReadAccessToURL:[file URLByDeletingLastPathComponent]];
        }
        [window makeKeyAndOrderFront:nil];
        [app activateIgnoringOtherApps:YES];
        [app run];
    }
    return 0;
}
