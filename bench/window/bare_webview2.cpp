// The smallest WebView2 window that loads a page, and a web message handler
// that answers at once: what the shell is compared with on Windows.
//
//   bare_webview2 <page file or address>                show the page until the window closes
//   bare_webview2 <page file or address> roundtrip <n>  answer n messages, print the
//                                                       intervals between them, and exit
#include <windows.h>
#include <shlwapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "round_trips.hpp"
#include "webview2_com.hpp"  // the window's COM glue: ComPtr and handler<>()

namespace {

using bench::Clock;
using tivax::platform::webview2::ComPtr;
using tivax::platform::webview2::handler;

ComPtr<ICoreWebView2Controller> controller;
ComPtr<ICoreWebView2> webview;
std::size_t wanted = 0;
std::vector<Clock::time_point> arrivals;

void report() {
    bench::print_round_trips(arrivals);
    ExitProcess(0);
}

[[noreturn]] void fail(const char* what, HRESULT result) {
    std::fprintf(stderr, "%s failed: 0x%08lx\n", what, static_cast<unsigned long>(result));
    ExitProcess(1);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wide, LPARAM narrow) {
    if (message == WM_SIZE && controller) {
        RECT bounds{};
        GetClientRect(window, &bounds);
        controller->put_Bounds(bounds);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wide, narrow);
}

HRESULT controller_created(HWND window, const std::wstring& address, HRESULT result, ICoreWebView2Controller* created) {
    if (FAILED(result)) fail("CreateCoreWebView2Controller", result);
    controller = created;
    controller->get_CoreWebView2(&webview);
    RECT bounds{};
    GetClientRect(window, &bounds);
    controller->put_Bounds(bounds);
    if (wanted > 0) {
        EventRegistrationToken token{};
        webview->add_WebMessageReceived(
            handler<ICoreWebView2WebMessageReceivedEventHandler>(
                [](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs*) -> HRESULT {
                    arrivals.push_back(Clock::now());
                    sender->PostWebMessageAsJson(L"null");
                    if (arrivals.size() == wanted) report();
                    return S_OK;
                })
                .Get(),
            &token);
    }
    return webview->Navigate(address.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_webview2 <page file or address> [roundtrip <n>]\n");
        return 2;
    }
    if (argc >= 4 && std::wstring(argv[2]) == L"roundtrip") wanted = std::wcstoul(argv[3], nullptr, 10);
    std::wstring address = argv[1];
    if (address.find(L"://") == std::wstring::npos) {
        wchar_t full[MAX_PATH], url[3 * MAX_PATH];
        DWORD length = ARRAYSIZE(url);
        if (GetFullPathNameW(address.c_str(), MAX_PATH, full, nullptr) == 0 || FAILED(UrlCreateFromPathW(full, url, &length, 0))) {
            fail("Turning the page's path into an address", E_INVALIDARG);
        }
        address = url;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = L"BareWebView2";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"bare WebView2", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 1200, 900, nullptr, nullptr, window_class.hInstance, nullptr);
    ShowWindow(window, SW_SHOWDEFAULT);

    const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, nullptr, nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [window, address](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                if (FAILED(result)) fail("CreateCoreWebView2EnvironmentWithOptions", result);
                return environment->CreateCoreWebView2Controller(
                    window, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                [window, address](HRESULT created, ICoreWebView2Controller* made) -> HRESULT {
                                    return controller_created(window, address, created, made);
                                })
                                .Get());
            })
            .Get());
    if (FAILED(started)) fail("CreateCoreWebView2EnvironmentWithOptions", started);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
