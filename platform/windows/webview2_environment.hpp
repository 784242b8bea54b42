// The WebView2 environment: its options (the app scheme registered as a
// secure context whose origin is exactly tivax://app) and the loader call
// that starts making it.
#pragma once

#include <string>

#include "webview2_com.hpp"

namespace tivax::platform::webview2 {

ComPtr<ICoreWebView2EnvironmentOptions> environment_options();

// CreateCoreWebView2EnvironmentWithOptions of the loader: linked in with
// MSVC (WebView2LoaderStatic.lib), loaded from WebView2Loader.dll beside the
// program otherwise. Throws when that DLL cannot be loaded.
HRESULT create_environment(const std::wstring& storage_path, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed);

}  // namespace tivax::platform::webview2
