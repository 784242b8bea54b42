// The WebView2 environment's options: the app scheme registered as a secure
// context whose origin is exactly tivax://app.
#pragma once

#include "webview2_com.hpp"

namespace tivax::platform::webview2 {

ComPtr<ICoreWebView2EnvironmentOptions> environment_options();

}  // namespace tivax::platform::webview2
