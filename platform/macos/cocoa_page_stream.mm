// The app origin on macOS: the page folder served at tivax://app through a
// WKURLSchemeHandler, each file's bytes read off the main thread and handed
// to WebKit in pieces.
#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "cocoa_window.hpp"
#include "platform.hpp"
#include "web_text.hpp"

namespace {

using tivax::platform::BridgeHost;
using tivax::platform::PageResponse;
using tivax::platform::cocoa::to_ns;
using tivax::platform::cocoa::to_utf8;

}  // namespace

// tivax://app/<path>: the bridge opens the file on the main thread; its
// bytes are read on a background queue and handed to WebKit on the main
// thread, one piece at a time, until the task ends or WebKit stops it.
@implementation TivaxPageScheme {
    BridgeHost* _host;
    NSMutableSet* _running;  // tasks still being answered; main thread only
}

- (instancetype)initWithHost:(BridgeHost*)host {
    if ((self = [super init])) {
        _host = host;
        _running = [NSMutableSet set];
    }
    return self;
}

- (void)detach {
    _host = nullptr;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    NSURL* url = task.request.URL;
    PageResponse page;
    if (_host != nullptr && [url.host isEqualToString:@(tivax::platform::app_host)]) {
        NSURLComponents* parts = [NSURLComponents componentsWithURL:url resolvingAgainstBaseURL:NO];
        const std::string path = to_utf8(parts.percentEncodedPath);
        NSString* accept = [task.request valueForHTTPHeaderField:@"Accept"];
        try {
            page = _host->serve_page({path.empty() ? "/" : path,
                                      accept != nil && tivax::platform::web_text::asks_for_document(to_utf8(accept))});
        } catch (...) {
            page = PageResponse{};
        }
    }
    NSMutableDictionary<NSString*, NSString*>* headers = [NSMutableDictionary dictionary];
    for (const auto& [name, value] : page.headers) headers[to_ns(name)] = to_ns(value);
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                              statusCode:page.status
                                                             HTTPVersion:@"HTTP/1.1"
                                                            headerFields:headers];
    [task didReceiveResponse:response];
    if (!page.body) {
        [task didFinish];
        return;
    }
    [_running addObject:task];
    std::shared_ptr<tivax::platform::OpenFile> file(std::move(page.body));
    NSMutableSet* running = _running;
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
      // Each piece waits for the main thread, so no more than one is held.
      for (;;) {
          NSMutableData* piece = [NSMutableData dataWithLength:256 * 1024];
          std::size_t got = 0;
          NSString* failure = nil;
          try {
              got = file->read(static_cast<char*>(piece.mutableBytes), piece.length);
          } catch (const std::exception& error) {
              failure = to_ns(error.what());
          }
          piece.length = got;
          __block bool stopped = false;
          dispatch_sync(dispatch_get_main_queue(), ^{
            if (![running containsObject:task]) {
                stopped = true;
            } else if (failure != nil) {
                [running removeObject:task];
                [task didFailWithError:[NSError errorWithDomain:NSCocoaErrorDomain
                                                           code:NSFileReadUnknownError
                                                       userInfo:@{NSLocalizedDescriptionKey : failure}]];
            } else if (got == 0) {
                [running removeObject:task];
                [task didFinish];
            } else {
                [task didReceiveData:piece];
            }
          });
          if (stopped || failure != nil || got == 0) return;
      }
    });
}

// A stopped task is answered no more: its reader ends at its next piece.
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    [_running removeObject:task];
}

@end
