// The WebView2 environment: its options, with the app scheme registered as
// a secure context whose origin is exactly tivax://app (only pages of that
// origin may fetch from it), and the loader call that makes it.
//
// Our own small implementations of the options and scheme-registration
// interfaces: the SDK's sample ones need WRL's implements.h, which mingw
// lacks. The options are fixed: they answer the defaults (no extra browser
// arguments, the system's language), the oldest compatible Runtime and the
// one scheme; their setters refuse.
#include "webview2_environment.hpp"

#include <string>
#include <vector>

#include "platform.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {
namespace {

// The oldest WebView2 Runtime with every interface the window needs
// unconditionally (custom scheme registration came with 110.0.1587.40).
constexpr wchar_t minimum_runtime_version[] = L"110.0.1587.40";

// Copies of `texts` the receiver frees with CoTaskMemFree, array and strings.
HRESULT com_strings(const std::vector<std::wstring>& texts, UINT32* count, LPWSTR** out) {
    if (count == nullptr || out == nullptr) return E_POINTER;
    *count = 0;
    *out = static_cast<LPWSTR*>(CoTaskMemAlloc(texts.size() * sizeof(LPWSTR)));
    if (*out == nullptr && !texts.empty()) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const HRESULT copied = com_string(texts[i], &(*out)[i]);
        if (FAILED(copied)) {
            for (std::size_t j = 0; j < i; ++j) CoTaskMemFree((*out)[j]);
            CoTaskMemFree(*out);
            *out = nullptr;
            return copied;
        }
    }
    *count = static_cast<UINT32>(texts.size());
    return S_OK;
}

class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
public:
    explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return com_string(name_, name); }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return read(secure_, value); }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
        secure_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return read(authority_, value); }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
        authority_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        return com_strings(allowed_, count, origins);
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
        if (count > 0 && origins == nullptr) return E_INVALIDARG;
        std::vector<std::wstring> allowed;
        for (UINT32 i = 0; i < count; ++i) allowed.emplace_back(origins[i] != nullptr ? origins[i] : L"");
        allowed_ = std::move(allowed);
        return S_OK;
    }

private:
    static HRESULT read(BOOL stored, BOOL* value) {
        if (value == nullptr) return E_POINTER;
        *value = stored;
        return S_OK;
    }

    std::wstring name_;
    std::vector<std::wstring> allowed_;
    BOOL secure_ = FALSE;
    BOOL authority_ = FALSE;
};

class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
public:
    EnvironmentOptions(ComPtr<ICoreWebView2CustomSchemeRegistration> scheme, std::wstring browser_arguments)
        : scheme_(std::move(scheme)), browser_arguments_(std::move(browser_arguments)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return com_string(browser_arguments_.c_str(), value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return com_string(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return com_string(minimum_runtime_version, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

    // The caller owns the array and one reference to each registration.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                           ICoreWebView2CustomSchemeRegistration*** out) override {
        if (count == nullptr || out == nullptr) return E_POINTER;
        *count = 0;
        *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(*out)));
        if (*out == nullptr) return E_OUTOFMEMORY;
        scheme_.CopyTo(&(*out)[0]);
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

private:
    ComPtr<ICoreWebView2CustomSchemeRegistration> scheme_;
    std::wstring browser_arguments_;
};

}  // namespace

HRESULT create_environment(const std::wstring& storage_path, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
#if defined(_MSC_VER)
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, storage_path.c_str(), options, completed);
#else
    // Only from the program's own folder or System32, never the working
    // folder. It is never unloaded: the environment lives in its code.
    const HMODULE loader =
        LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (loader == nullptr) {
        throw std::runtime_error("Cannot load WebView2Loader.dll from the program's folder: " +
                                 windows_text::system_message(GetLastError()));
    }
    const auto create = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
        reinterpret_cast<void (*)()>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) {
        throw std::runtime_error("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions: " +
                                 windows_text::system_message(GetLastError()));
    }
    return create(nullptr, storage_path.c_str(), options, completed);
#endif
}

ComPtr<ICoreWebView2EnvironmentOptions> environment_options([[maybe_unused]] int remote_debugging_port) {
    std::wstring browser_arguments;
#if TIVAX_AUTOMATION
    // Only an automation build opens the port: any local program could
    // drive the page through it. The browser listens on loopback only.
    if (remote_debugging_port != 0) browser_arguments = L"--remote-debugging-port=" + std::to_wstring(remote_debugging_port);
#endif
    const std::wstring origin = windows_text::wide(app_origin);
    auto registration = make_com<SchemeRegistration>(windows_text::wide(app_scheme));
    check(registration->put_TreatAsSecure(TRUE), "Cannot register the app scheme");
    check(registration->put_HasAuthorityComponent(TRUE), "Cannot register the app scheme");
    const wchar_t* allowed[] = {origin.c_str()};
    check(registration->SetAllowedOrigins(1, allowed), "Cannot register the app scheme");
    ComPtr<ICoreWebView2EnvironmentOptions> options = make_com<EnvironmentOptions>(registration, browser_arguments);
    return options;
}

}  // namespace tivax::platform::webview2
