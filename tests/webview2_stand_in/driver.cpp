// The stand-in's channel to the test: one loopback TCP connection carrying
// JSON lines. The stand-in sends events ({"ev": ...}, with the milliseconds
// since it connected); the test sends commands ({"do": ...}), which run on
// the UI thread from its message loop, one after another.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "stand_in.hpp"

namespace stand_in {
namespace {

constexpr UINT task_message = WM_APP + 7;

std::mutex send_mutex;
SOCKET connection = INVALID_SOCKET;
std::chrono::steady_clock::time_point connected_at;

std::mutex task_mutex;
std::deque<std::function<void()>> tasks;
HWND task_window = nullptr;
DWORD ui_thread = 0;
HWND app_window = nullptr;
const char* handler_running = nullptr;  // UI thread only
bool nested_loop_reported = false;      // once per outermost handler

LRESULT CALLBACK task_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != task_message) return DefWindowProcW(hwnd, message, wparam, lparam);
    std::function<void()> task;
    {
        std::lock_guard lock(task_mutex);
        if (tasks.empty()) return 0;
        task = std::move(tasks.front());
        tasks.pop_front();
    }
    try {
        task();
    } catch (const std::exception& error) {
        report({{"ev", "stand_in_error"}, {"what", error.what()}});
    }
    return 0;
}

// Dialogs made on the UI thread (a picker's among them) are reported with
// their owner, so a test knows one is open and whose it is.
LRESULT CALLBACK watch_windows(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_CREATEWND) {
        wchar_t name[64] = {};
        GetClassNameW(reinterpret_cast<HWND>(wparam), name, 64);
        if (std::wstring_view(name) == L"#32770") {
            const HWND owner = reinterpret_cast<CBT_CREATEWNDW*>(lparam)->lpcs->hwndParent;
            const char* whose = owner == nullptr ? "none" : owner == app_window ? "window" : "other";
            report({{"ev", "dialog"}, {"owner", whose}, {"inside", handler_name()}});
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// "If a WebView2 app tries to create a nested message loop or modal UI
// synchronously within a WebView2 event handler, this approach leads to
// attempted reentrancy. Such reentrancy isn't supported in WebView2"
// (Threading model for WebView2 apps, Reentrancy). Any message retrieved on
// the UI thread while a handler runs is such a loop.
LRESULT CALLBACK watch_loops(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && handler_running != nullptr && !nested_loop_reported) {
        nested_loop_reported = true;
        report({{"ev", "nested_loop"}, {"inside", handler_running}});
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

void read_commands() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const int got = recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) return;  // the test is gone: the program runs on without it
        pending.append(chunk, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            Json command = Json::parse(line, nullptr, false);
            if (command.is_discarded() || !command.is_object()) {
                report({{"ev", "stand_in_error"}, {"what", "a command that is not a JSON object"}});
                continue;
            }
            post([command = std::move(command)] { run_command(command); });
        }
    }
}

}  // namespace

bool start_driver() {
    if (connection != INVALID_SOCKET) return true;
    const char* port = std::getenv("TIVAX_WEBVIEW2_STAND_IN");
    if (port == nullptr || *port == '\0') return false;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    const SOCKET made = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (made == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(made, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(made);
        return false;
    }
    connection = made;
    connected_at = std::chrono::steady_clock::now();

    ui_thread = GetCurrentThreadId();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = task_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TivaxWebView2StandInTasks";
    RegisterClassExW(&window_class);
    task_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  window_class.hInstance, nullptr);
    SetWindowsHookExW(WH_CBT, watch_windows, nullptr, ui_thread);
    SetWindowsHookExW(WH_GETMESSAGE, watch_loops, nullptr, ui_thread);
    std::thread(read_commands).detach();
    report({{"ev", "connected"}, {"pid", GetCurrentProcessId()}});
    return task_window != nullptr;
}

void report(Json event) {
    event["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected_at)
                      .count();
    const std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(send_mutex);
    for (std::size_t sent = 0; sent < line.size();) {
        const int put = send(connection, line.data() + sent, static_cast<int>(line.size() - sent), 0);
        if (put <= 0) return;
        sent += static_cast<std::size_t>(put);
    }
}

void post(std::function<void()> task) {
    {
        std::lock_guard lock(task_mutex);
        tasks.push_back(std::move(task));
    }
    PostMessageW(task_window, task_message, 0, 0);
}

bool on_ui_thread() { return GetCurrentThreadId() == ui_thread; }

HandlerScope::HandlerScope(const char* name) : outer_(handler_running) {
    if (outer_ == nullptr) nested_loop_reported = false;
    handler_running = name;
}

HandlerScope::~HandlerScope() { handler_running = outer_; }

const char* running_handler() { return handler_running; }

Json handler_name() { return handler_running != nullptr ? Json(handler_running) : Json(nullptr); }

void set_app_window(HWND window) { app_window = window; }

HRESULT not_implemented(const char* name) {
    report({{"ev", "unimplemented"}, {"call", name}});
    return E_NOTIMPL;
}

std::string utf8(LPCWSTR text) {
    if (text == nullptr || *text == L'\0') return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

HRESULT com_string(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    text.copy(*out, text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

HRESULT read_bool(BOOL value, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

}  // namespace stand_in
