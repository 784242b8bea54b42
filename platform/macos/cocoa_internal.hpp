// What the macOS window's files share: the text conversions between NSString
// and UTF-8, and the two web view handlers the window creates (the bridge's
// message handler, cocoa_bridge.mm; the app scheme's page files,
// cocoa_scheme.mm). Objective-C++ only.
#pragma once

#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <string>

#include "platform.hpp"

namespace tivax::platform::cocoa {

// UTF-8 to NSString; bytes that are not UTF-8 are read as Latin-1.
NSString* to_ns(const std::string& text);
// NSString to UTF-8; nil gives "".
std::string to_utf8(NSString* text);

}  // namespace tivax::platform::cocoa

@interface TivaxBridgeHandler : NSObject <WKScriptMessageHandlerWithReply>
- (instancetype)initWithHost:(tivax::platform::BridgeHost*)host;
- (void)detach;
@end

@interface TivaxPageScheme : NSObject <WKURLSchemeHandler>
- (instancetype)initWithHost:(tivax::platform::BridgeHost*)host;
- (void)detach;
@end
