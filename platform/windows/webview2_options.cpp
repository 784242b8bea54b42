// The WebView2 environment's options: the app scheme registered as a secure
// context whose origin is exactly tivax://app, and only pages of that origin
// may fetch from it.
#include "webview2_options.hpp"

#include <WebView2EnvironmentOptions.h>

#include <string>

#include "platform.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {

ComPtr<ICoreWebView2EnvironmentOptions> environment_options() {
    auto options = Microsoft::WRL::Make<CoreWebView2EnvironmentOptions>();
    ComPtr<ICoreWebView2EnvironmentOptions4> with_schemes;
    check(options.As(&with_schemes), "This WebView2 SDK cannot register the app scheme");
    const std::wstring scheme = windows_text::wide(app_scheme);
    const std::wstring origin = windows_text::wide(app_origin);
    auto registration = Microsoft::WRL::Make<CoreWebView2CustomSchemeRegistration>(scheme.c_str());
    check(registration->put_TreatAsSecure(TRUE), "Cannot register the app scheme");
    check(registration->put_HasAuthorityComponent(TRUE), "Cannot register the app scheme");
    const wchar_t* allowed[] = {origin.c_str()};
    check(registration->SetAllowedOrigins(1, allowed), "Cannot register the app scheme");
    ICoreWebView2CustomSchemeRegistration* registrations[] = {registration.Get()};
    check(with_schemes->SetCustomSchemeRegistrations(1, registrations), "Cannot register the app scheme");
    return options;
}

}  // namespace tivax::platform::webview2
