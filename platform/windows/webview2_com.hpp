// COM glue shared by the WebView2 window's files: HRESULT checks, handlers
// that never let an exception reach a COM caller, and the thread's apartment.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <wrl.h>

#include <WebView2.h>

#include <stdexcept>
#include <string>

#include "windows_text.hpp"

namespace tivax::platform::webview2 {

using Microsoft::WRL::Callback;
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

}  // namespace tivax::platform::webview2
