// The app origin on Windows: the page folder served at tivax://app through
// WebView2's WebResourceRequested, and the addresses of that origin.
#pragma once

#include <string>

#include "platform.hpp"
#include "webview2_com.hpp"

namespace tivax::platform::webview2 {

// The path of a tivax://app address as serve_page wants it: still
// percent-encoded, without query and fragment.
std::string app_path(const std::string& address);

// Answers one request for the app origin from the page folder, with the
// core's headers; a document request may get index.html for a route.
void serve_app_request(ICoreWebView2Environment& environment, BridgeHost& host,
                       ICoreWebView2WebResourceRequestedEventArgs& args);

}  // namespace tivax::platform::webview2
