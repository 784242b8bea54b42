// The WebView2 environment: its options (the app scheme registered as a
// secure context whose origin is exactly tivax://app; in automation builds
// the DevTools port) and the loader call that starts making it.
#pragma once

#include <string>

#include "webview2_com.hpp"

namespace tivax::platform::webview2 {

// `remote_debugging_port` (automation builds only; 0 elsewhere) opens the
// browser's DevTools port on loopback for Edge WebDriver.
ComPtr<ICoreWebView2EnvironmentOptions> environment_options(int remote_debugging_port = 0);

// CreateCoreWebView2EnvironmentWithOptions of the loader: linked in with
// MSVC (WebView2LoaderStatic.lib), loaded from WebView2Loader.dll beside the
// program otherwise. Throws when that DLL cannot be loaded.
HRESULT create_environment(const std::wstring& storage_path, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed);

}  // namespace tivax::platform::webview2
