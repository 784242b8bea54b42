// The bridge's message handler on macOS: a page call arrives as a script
// message from the bridge's own content world, its caller taken from
// WebKit's frame record, and its answer goes back through the message's
// reply handler. Also the NSString and UTF-8 conversions the window's files
// share.
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <exception>
#include <memory>
#include <string>

#include "cocoa_window.hpp"
#include "platform.hpp"

namespace tivax::platform::cocoa {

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

}  // namespace tivax::platform::cocoa

namespace {

using tivax::platform::BridgeHost;
using tivax::platform::Caller;
using tivax::platform::Outcome;
using tivax::platform::cocoa::to_ns;
using tivax::platform::cocoa::to_utf8;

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

}  // namespace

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
    // Counted in UTF-16 units before the UTF-8 copy, which is no shorter.
    if (body.length > tivax::platform::max_message_bytes) {
        replyHandler(nil, @(tivax::platform::call_too_large_message));
        return;
    }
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
