// COM glue shared by the WebView2 window's files: HRESULT checks, the thread's
// apartment, and a small base for COM objects of our own (event handlers,
// environment options), so neither compiler needs WRL's implements.h or
// event.h; only WRL's ComPtr (wrl/client.h) is used.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <wrl/client.h>

#include <WebView2.h>
#if defined(__MINGW32__)
// g++ knows an interface's GUID for __uuidof only through __CRT_UUID_DECL:
// generated at build time from the restored WebView2.h.
#include <webview2_uuids.h>
#endif

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "windows_text.hpp"

namespace tivax::platform::webview2 {

using Microsoft::WRL::ComPtr;

inline void check(HRESULT result, const char* what) {
    if (FAILED(result)) {
        throw std::runtime_error(std::string(what) + ": " + windows_text::system_message(static_cast<DWORD>(result)));
    }
}

// WebView2 and Win32 call back through C frames: nothing may unwind into them.
template <typename Body>
HRESULT guarded(Body&& body) {
    try {
        body();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

class ComApartment {
public:
    ComApartment() {
        const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        check(result, "Cannot start COM on the window's thread");
    }
    ~ComApartment() { CoUninitialize(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

// IUnknown for an object of ours that implements the given interfaces
// (each derived from IUnknown directly). Reference counts are atomic: the
// web view may release an object on another thread.
template <typename First, typename... Rest>
class ComObject : public First, public Rest... {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *object = static_cast<First*>(this);
        } else if (!offer<First>(iid, object) && !(offer<Rest>(iid, object) || ...)) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }

    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    template <typename Interface>
    bool offer(REFIID iid, void** object) {
        if (!IsEqualIID(iid, __uuidof(Interface))) return false;
        *object = static_cast<Interface*>(this);
        return true;
    }

    std::atomic<ULONG> references_{1};
};

// A new object of ours, owned by the ComPtr (its one reference).
template <typename Object, typename... Args>
ComPtr<Object> make_com(Args&&... args) {
    ComPtr<Object> object;
    object.Attach(new Object(std::forward<Args>(args)...));
    return object;
}

// An event or completion handler: every WebView2 handler interface has one
// Invoke method, whose parameters are read off the interface itself.
template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public ComObject<Interface> {
public:
    explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

private:
    std::function<HRESULT(Args...)> function_;
};

template <typename Interface, typename Function>
ComPtr<Interface> handler(Function&& function) {
    ComPtr<Interface> made;
    made.Attach(new Handler<Interface>(std::forward<Function>(function)));
    return made;
}

// A copy of `text` that the receiver frees with CoTaskMemFree, as COM wants
// for every string a get_ method hands out.
inline HRESULT com_string(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    text.copy(*out, text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

}  // namespace tivax::platform::webview2
