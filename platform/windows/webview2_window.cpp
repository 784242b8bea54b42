// The main window on Windows: a Win32 window hosting one WebView2 control.
//
// Page and host exchange text through chrome.webview.postMessage. WebView2
// raises the main WebMessageReceived for the top-level document only and
// names the sending document itself, so the caller cannot be forged; iframe
// messages arrive through their own frame objects and are marked as such.
//
// In production the page folder is served at tivax://app through a custom
// scheme registration (a secure context with an exact origin) answered from
// WebResourceRequested; the page gets no file access.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <wrl.h>

#include <WebView2.h>
#include <WebView2EnvironmentOptions.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "dialog_guard.hpp"
#include "platform.hpp"
#include "reload_backoff.hpp"
#include "web_text.hpp"
#include "windows_text.hpp"

namespace tivax::platform {
namespace {

using web_text::crashed_page;
using web_text::is_address;
using web_text::waiting_page;

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;
using windows_text::Conversion;
using windows_text::system_message;
using windows_text::utf8;
using windows_text::wide;

constexpr wchar_t window_class_name[] = L"TivaxMainWindow";
constexpr UINT task_message = WM_APP + 1;
constexpr UINT_PTR retry_timer = 1;
constexpr UINT_PTR revive_timer = 2;
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;

// Page side of the transport: a call goes out as "<id> <request>", and the
// host answers with {id, ok, value} or {id, ok, message}.
constexpr const char* send_function = R"JS((() => {
  const webview = window.chrome && window.chrome.webview;
  let last = 0;
  const pending = new Map();
  if (webview) {
    webview.addEventListener('message', (event) => {
      const reply = event.data;
      const call = reply && typeof reply === 'object' && pending.get(reply.id);
      if (!call) return;
      pending.delete(reply.id);
      if (reply.ok) call.resolve(reply.value);
      else call.reject(new Error(reply.message));
    });
  }
  return (text) => new Promise((resolve, reject) => {
    if (!webview) { reject(new Error('The Tivax bridge cannot be reached from this frame')); return; }
    const id = ++last;
    pending.set(id, { resolve, reject });
    webview.postMessage(id + ' ' + text);
  });
})())JS";

void check(HRESULT result, const char* what) {
    if (FAILED(result)) throw std::runtime_error(std::string(what) + ": " + system_message(static_cast<DWORD>(result)));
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

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The page's address at the app origin: the entry file at the root.
// "C:\Program Files\Tivax\htmlui\index.html" -> "tivax://app/index.html".
std::string app_address(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string address = std::string(app_origin) + "/";
    static constexpr char kept[] = "-._~!$&'()*+,;=:@";
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           (c != '\0' && std::string_view(kept).find(static_cast<char>(c)) != std::string_view::npos);
        if (plain) {
            address += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(c));
            address += escaped;
        }
    }
    return address;
}

// The path of a tivax://app address as serve_page wants it: still
// percent-encoded, without query and fragment.
std::string app_path(const std::string& address) {
    const std::string prefix = std::string(app_origin);
    if (address.size() < prefix.size() || lower(address.substr(0, prefix.size())) != prefix) return "/";
    std::string rest = address.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? "/" : rest;
}

// WebView2 reports the sender's address in canonical form; its origin is
// what precedes the path.
Caller caller_from(const std::string& source, bool top_frame) {
    Caller caller{source, "null", top_frame};
    const auto scheme_end = source.find("://");
    if (scheme_end == std::string::npos) return caller;
    const auto scheme = lower(source.substr(0, scheme_end));
    if (scheme == "file") {
        caller.origin = "file://";
        return caller;
    }
    const auto authority_start = scheme_end + 3;
    const auto authority_end = source.find_first_of("/?#", authority_start);
    caller.origin = scheme + "://" +
                    lower(source.substr(authority_start, authority_end == std::string::npos ? std::string::npos
                                                                                            : authority_end - authority_start));
    return caller;
}

// Calls waiting for their answer. UI thread only: settle callbacks hold a
// key and this table, never a WebView2 object, so they may be dropped on any
// thread.
struct ReplyTable {
    struct Entry {
        std::uint64_t page_id = 0;
        ComPtr<ICoreWebView2> view;          // set for the top-level document
        ComPtr<ICoreWebView2Frame2> frame;   // set for an iframe
    };

    std::uint64_t add(Entry entry) {
        open.emplace(++last, std::move(entry));
        return last;
    }

    void answer(std::uint64_t key, const Outcome& outcome) {
        auto found = open.find(key);
        if (found == open.end()) return;
        Entry entry = std::move(found->second);
        open.erase(found);
        const std::string id = "{\"id\":" + std::to_string(entry.page_id);
        const std::string failed = id + ",\"ok\":false,\"message\":";
        if (outcome.ok && SUCCEEDED(deliver(entry, id + ",\"ok\":true,\"value\":" + outcome.value + "}"))) return;
        deliver(entry, failed + json_string(outcome.ok ? "The bridge's answer could not be delivered to the page"
                                                       : outcome.value) + "}");
    }

    void close() { open.clear(); }

    std::unordered_map<std::uint64_t, Entry> open;
    std::uint64_t last = 0;

private:
    static HRESULT deliver(const Entry& entry, const std::string& json) {
        const std::wstring text = wide(json, Conversion::lenient);
        if (entry.frame) return entry.frame->PostWebMessageAsJson(text.c_str());
        if (entry.view) return entry.view->PostWebMessageAsJson(text.c_str());
        return E_POINTER;
    }
};

// Tasks handed to the UI thread from any thread. Each post sends a wake-up
// message and each wake-up drains the queue, so tasks also run inside the
// nested loop of a modal dialog.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    HWND window = nullptr;  // null once the window is gone
};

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

int scaled(int size, UINT dpi) { return MulDiv(size, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// Outer window size for a client area of the given logical size.
SIZE outer_size(int width, int height, UINT dpi) {
    RECT frame{0, 0, scaled(width, dpi), scaled(height, dpi)};
    AdjustWindowRectExForDpi(&frame, window_style, FALSE, 0, dpi);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

class WebView2Window final : public Window {
public:
    WebView2Window(const WindowSettings& settings, BridgeHost& host)
        : settings_(settings), host_(host), queue_(std::make_shared<TaskQueue>()), replies_(std::make_shared<ReplyTable>()) {
        // Fails harmlessly when a manifest has already chosen the awareness.
        SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = static_cast<UINT>(sizeof window_class);
        window_class.lpfnWndProc = window_proc;
        window_class.hInstance = instance;
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.lpszClassName = window_class_name;
        if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            throw std::runtime_error("Cannot register the window class: " + system_message(GetLastError()));
        }

        const SIZE size = outer_size(settings.width, settings.height, GetDpiForSystem());
        const HWND created = CreateWindowExW(0, window_class_name, wide(settings.title).c_str(), window_style,
                                             CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, this);
        if (created == nullptr) {
            hwnd_ = nullptr;
            throw std::runtime_error("Cannot create the window: " + system_message(GetLastError()));
        }
        std::lock_guard lock(queue_->mutex);
        queue_->window = hwnd_;
    }

    ~WebView2Window() override {
        if (hwnd_ != nullptr) DestroyWindow(hwnd_);
        replies_->close();
    }

    WebView2Window(const WebView2Window&) = delete;
    WebView2Window& operator=(const WebView2Window&) = delete;

    void run(const LoopSettings& loop) override {
        if (started_ || hwnd_ == nullptr) throw std::runtime_error("The window has already been shown once");
        if (loop.private_mode) throw std::runtime_error("The Windows window has no private mode");
        if (loop.storage_path.empty()) throw std::runtime_error("The web-view storage folder is not set");
        started_ = true;
        debug_ = loop.debug;
        serving_ = !is_address(settings_.url);
        start_uri_ = wide(serving_ ? app_address(settings_.url) : settings_.url);
        storage_path_ = wide(loop.storage_path);

        // The window stays hidden until the web view exists, so a failure
        // never flashes an empty window.
        start_web_view();

        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (!failure_.empty()) throw std::runtime_error(failure_);
    }

    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override {
        if (hwnd_ == nullptr) throw std::runtime_error("The window is closed");
        DialogGuard one_at_a_time(dialog_open_);

        ComPtr<IFileOpenDialog> dialog;
        check(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)),
              "Cannot open the file dialog");
        FILEOPENDIALOGOPTIONS options = 0;
        check(dialog->GetOptions(&options), "Cannot set up the file dialog");
        options |= static_cast<FILEOPENDIALOGOPTIONS>(FOS_FORCEFILESYSTEM);
        options |= static_cast<FILEOPENDIALOGOPTIONS>(FOS_PATHMUSTEXIST);
        options |= kind == DialogKind::choose_folder ? static_cast<FILEOPENDIALOGOPTIONS>(FOS_PICKFOLDERS)
                                                     : static_cast<FILEOPENDIALOGOPTIONS>(FOS_FILEMUSTEXIST);
        check(dialog->SetOptions(options), "Cannot set up the file dialog");

        // Modal to the window; its loop keeps dispatching our messages, so
        // bridge calls and posted tasks go on being served.
        const HRESULT shown = dialog->Show(hwnd_);
        if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
        check(shown, "The file dialog failed");

        ComPtr<IShellItem> item;
        check(dialog->GetResult(&item), "Cannot read the choice from the file dialog");
        PWSTR raw = nullptr;
        check(item->GetDisplayName(SIGDN_FILESYSPATH, &raw), "The chosen item is not a file-system path");
        const std::wstring path = raw != nullptr ? std::wstring(raw) : std::wstring();
        CoTaskMemFree(raw);
        return std::vector<std::string>{utf8(path)};
    }

    void post(std::function<void()> task) override {
        std::unique_lock lock(queue_->mutex);
        if (queue_->window == nullptr) {
            lock.unlock();
            return;  // `task` is destroyed outside the lock
        }
        queue_->tasks.push_back(std::move(task));
        const HWND window = queue_->window;
        lock.unlock();
        PostMessageW(window, task_message, 0, 0);
    }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<WebView2Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            self->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
        if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        try {
            return self->handle(hwnd, message, wparam, lparam);
        } catch (...) {
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_GETMINMAXINFO: {
                const SIZE least = outer_size(settings_.min_width, settings_.min_height, GetDpiForWindow(hwnd));
                auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
                limits->ptMinTrackSize.x = least.cx;
                limits->ptMinTrackSize.y = least.cy;
                return 0;
            }
            case WM_DPICHANGED: {
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            case WM_SIZE:
                fit_web_view();
                return 0;
            case WM_SETFOCUS:
                if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                return 0;
            case WM_CLOSE:
                if (settings_.confirm_close && !confirm_close(hwnd)) return 0;
                DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY:
                closed();
                return 0;
            case WM_TIMER:
                if (wparam == retry_timer) {
                    KillTimer(hwnd, retry_timer);
                    if (webview_) webview_->Navigate(start_uri_.c_str());
                    return 0;
                }
                if (wparam == revive_timer) {
                    KillTimer(hwnd, revive_timer);
                    revive();
                    return 0;
                }
                break;
            // Log-off and shutdown end the program as a close does. Windows
            // is asked to wait only while a token store or delete is queued.
            case WM_QUERYENDSESSION:
                if (host_.has_unsaved_work()) {
                    ShutdownBlockReasonCreate(hwnd, L"Tivax is saving your settings");
                    blocking_session_end_ = true;
                }
                return TRUE;
            case WM_ENDSESSION:
                if (wparam == FALSE) {  // the session goes on
                    unblock_session_end(hwnd);
                    return 0;
                }
                // The process may be ended as soon as this returns: finish
                // the work and close the web view (it writes its data) now.
                host_.shut_down();
                unblock_session_end(hwnd);
                DestroyWindow(hwnd);
                return 0;
            case task_message:
                drain_tasks();
                return 0;
            default:
                break;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    void unblock_session_end(HWND hwnd) {
        if (!blocking_session_end_) return;
        ShutdownBlockReasonDestroy(hwnd);
        blocking_session_end_ = false;
    }

    bool confirm_close(HWND hwnd) const {
        const std::wstring title = wide(settings_.title, Conversion::lenient);
        const std::wstring question = L"Close " + title + L"?";
        return MessageBoxW(hwnd, question.c_str(), title.c_str(), MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
    }

    void closed() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->window = nullptr;
            dropped.swap(queue_->tasks);
        }
        dropped.clear();
        replies_->close();
        KillTimer(hwnd_, retry_timer);
        KillTimer(hwnd_, revive_timer);
        if (controller_) controller_->Close();
        webview_.Reset();
        controller_.Reset();
        environment_.Reset();
        hwnd_ = nullptr;
        PostQuitMessage(0);
    }

    void drain_tasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(queue_->mutex);
                if (queue_->window == nullptr || queue_->tasks.empty()) return;
                task = std::move(queue_->tasks.front());
                queue_->tasks.pop_front();
            }
            try {
                task();
            } catch (...) {
                // A task that fails must not unwind through the message loop.
            }
        }
    }

    // Ends the loop; run() then reports the failure.
    void fail(const std::string& what, HRESULT result) {
        if (hwnd_ == nullptr) return;  // closed meanwhile: nothing to report
        failure_ = what + ": " + system_message(static_cast<DWORD>(result));
        DestroyWindow(hwnd_);
    }

    // With the app scheme registered: a secure context whose origin is
    // exactly tivax://app, and only pages of that origin may fetch from it.
    ComPtr<ICoreWebView2EnvironmentOptions> environment_options() {
        auto options = Microsoft::WRL::Make<CoreWebView2EnvironmentOptions>();
        ComPtr<ICoreWebView2EnvironmentOptions4> with_schemes;
        check(options.As(&with_schemes), "This WebView2 SDK cannot register the app scheme");
        const std::wstring scheme = wide(app_scheme);
        const std::wstring origin = wide(app_origin);
        auto registration = Microsoft::WRL::Make<CoreWebView2CustomSchemeRegistration>(scheme.c_str());
        check(registration->put_TreatAsSecure(TRUE), "Cannot register the app scheme");
        check(registration->put_HasAuthorityComponent(TRUE), "Cannot register the app scheme");
        const wchar_t* allowed[] = {origin.c_str()};
        check(registration->SetAllowedOrigins(1, allowed), "Cannot register the app scheme");
        ICoreWebView2CustomSchemeRegistration* registrations[] = {registration.Get()};
        check(with_schemes->SetCustomSchemeRegistrations(1, registrations), "Cannot register the app scheme");
        return options;
    }

    void start_web_view() {
        const ComPtr<ICoreWebView2EnvironmentOptions> options = environment_options();
        const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
            nullptr, storage_path_.c_str(), options.Get(),
            Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                    return guarded([&] { environment_created(result, environment); });
                })
                .Get());
        if (FAILED(started)) throw std::runtime_error(start_failure(started));
    }

    // The loader answers "file not found" when no WebView2 Runtime is
    // installed; that text is what the start-up failure box recognises.
    static std::string start_failure(HRESULT result) {
        if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
            return std::string(windows_text::webview2_runtime_missing) + " on this computer";
        }
        return "Cannot start WebView2: " + system_message(static_cast<DWORD>(result));
    }

    void fit_web_view() {
        if (!controller_) return;
        RECT bounds{};
        GetClientRect(hwnd_, &bounds);
        controller_->put_Bounds(bounds);
    }

    void environment_created(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            if (hwnd_ == nullptr) return;
            failure_ = start_failure(FAILED(result) ? result : E_POINTER);
            DestroyWindow(hwnd_);
            return;
        }
        if (hwnd_ == nullptr) return;
        environment_ = environment;
        const HRESULT started = environment->CreateCoreWebView2Controller(
            hwnd_, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                       [this](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
                           return guarded([&] { controller_created(created, controller); });
                       })
                       .Get());
        if (FAILED(started)) fail("Cannot create the web view", started);
    }

    void controller_created(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            fail("Cannot create the web view", FAILED(result) ? result : E_POINTER);
            return;
        }
        if (hwnd_ == nullptr) {
            controller->Close();
            return;
        }
        try {
            set_up(controller);
        } catch (const std::exception& error) {
            failure_ = error.what();
            DestroyWindow(hwnd_);
            return;
        }
        if (!shown_) {
            shown_ = true;
            ShowWindow(hwnd_, SW_SHOWDEFAULT);
            UpdateWindow(hwnd_);
        }
        controller_->put_IsVisible(TRUE);
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void set_up(ICoreWebView2Controller* controller) {
        controller_ = controller;
        check(controller_->get_CoreWebView2(&webview_), "Cannot reach the web view");
        fit_web_view();

        ComPtr<ICoreWebView2Settings> settings;
        check(webview_->get_Settings(&settings), "Cannot read the web view's settings");
        check(settings->put_AreDevToolsEnabled(debug_ ? TRUE : FALSE), "Cannot set the developer tools");
        // The context menu stays for copy and paste; without developer tools
        // it offers no Inspect entry.
        check(settings->put_AreDefaultContextMenusEnabled(TRUE), "Cannot set the context menu");
        check(settings->put_IsWebMessageEnabled(TRUE), "Cannot enable the bridge's messages");
        // alert, confirm and prompt use WebView2's own dialogs; <input
        // type=file> opens the system's picker by itself.
        check(settings->put_AreDefaultScriptDialogsEnabled(TRUE), "Cannot enable the page's dialogs");

        EventRegistrationToken token{};
        check(webview_->add_WebMessageReceived(
                  Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                          return guarded([&] { receive(args, nullptr); });
                      })
                      .Get(),
                  &token),
              "Cannot listen to the page");
        listen_to_frames();
        if (serving_) serve_app_origin();
        keep_navigation_inside();
        check(webview_->add_ProcessFailed(
                  Callback<ICoreWebView2ProcessFailedEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                          return guarded([&] { process_failed(args); });
                      })
                      .Get(),
                  &token),
              "Cannot follow the web view's processes");
        check(webview_->add_NavigationCompleted(
                  Callback<ICoreWebView2NavigationCompletedEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                          return guarded([&] { navigation_completed(args); });
                      })
                      .Get(),
                  &token),
              "Cannot follow the page's loading");

        // The script is in place only once its completion arrives; the page
        // is loaded after that, so it never runs without window.tivax.
        const std::wstring script = wide(host_.page_script(send_function));
        check(webview_->AddScriptToExecuteOnDocumentCreated(
                  script.c_str(), Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                                      [this](HRESULT added, LPCWSTR) -> HRESULT {
                                          return guarded([&] {
                                              if (FAILED(added)) {
                                                  fail("Cannot install the bridge in the page", added);
                                              } else if (webview_ && gave_up_) {
                                                  show_own_page(crashed_page());
                                              } else if (webview_) {
                                                  webview_->Navigate(start_uri_.c_str());
                                              }
                                          });
                                      })
                                      .Get()),
              "Cannot install the bridge in the page");
    }

    // Every request for tivax://app is answered from the page folder.
    void serve_app_origin() {
        const std::wstring filter = wide(std::string(app_origin) + "/*");
        check(webview_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
              "Cannot serve the page");
        EventRegistrationToken token{};
        check(webview_->add_WebResourceRequested(
                  Callback<ICoreWebView2WebResourceRequestedEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                          return guarded([&] { serve(args); });
                      })
                      .Get(),
                  &token),
              "Cannot serve the page");
    }

    void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        check(args->get_Request(&request), "Cannot read a page request");
        LPWSTR raw_uri = nullptr;
        check(request->get_Uri(&raw_uri), "Cannot read a page request");
        const std::string uri = utf8(raw_uri != nullptr ? raw_uri : L"", Conversion::lenient);
        CoTaskMemFree(raw_uri);

        const PageResponse page = host_.serve_page(app_path(uri));
        // Read whole here for now; the file was opened without blocking.
        std::string bytes;
        if (page.body) {
            bytes.resize(static_cast<std::size_t>(page.body->size()));
            std::size_t done = 0;
            while (done < bytes.size()) {
                const auto got = page.body->read(bytes.data() + done, bytes.size() - done);
                if (got == 0) break;
                done += got;
            }
            bytes.resize(done);
        }
        ComPtr<IStream> body;
        body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
        if (!body) throw std::runtime_error("Out of memory for a page response");
        // The scheme takes part in CORS; only the app origin may read it.
        std::wstring headers = L"Access-Control-Allow-Origin: " + wide(app_origin);
        if (page.status == 200) headers += L"\r\nContent-Type: " + wide(page.content_type, Conversion::lenient);
        ComPtr<ICoreWebView2WebResourceResponse> response;
        check(environment_->CreateWebResourceResponse(body.Get(), page.status, page.status == 200 ? L"OK" : L"Not Found",
                                                      headers.c_str(), &response),
              "Cannot answer a page request");
        check(args->put_Response(response.Get()), "Cannot answer a page request");
    }

    // Top-frame navigations and new windows go where the bridge says; a new
    // window is never opened here.
    void keep_navigation_inside() {
        EventRegistrationToken token{};
        check(webview_->add_NavigationStarting(
                  Callback<ICoreWebView2NavigationStartingEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                          return guarded([&] {
                              LPWSTR raw = nullptr;
                              if (FAILED(args->get_Uri(&raw))) {
                                  args->put_Cancel(TRUE);
                                  return;
                              }
                              const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);
                              CoTaskMemFree(raw);
                              if (own_page_pending_) {
                                  own_page_pending_ = false;  // a page of the shell's own (NavigateToString)
                                  return;
                              }
                              if (!follow(uri, true)) args->put_Cancel(TRUE);
                          });
                      })
                      .Get(),
                  &token),
              "Cannot follow the page's navigation");
        check(webview_->add_NewWindowRequested(
                  Callback<ICoreWebView2NewWindowRequestedEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                          return guarded([&] {
                              args->put_Handled(TRUE);  // no popup, whatever the answer
                              LPWSTR raw = nullptr;
                              if (FAILED(args->get_Uri(&raw))) return;
                              const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);
                              CoTaskMemFree(raw);
                              follow(uri, false);
                          });
                      })
                      .Get(),
                  &token),
              "Cannot follow the page's new windows");
    }

    // True when the navigation may go on in this window.
    bool follow(const std::string& uri, bool in_place) {
        switch (host_.navigation(uri)) {
            case Navigation::stay:
                return in_place;
            case Navigation::open_in_browser:
                try {
                    system().open_in_browser(uri);
                } catch (const std::exception& error) {
                    std::cerr << error.what() << std::endl;
                }
                return false;
            case Navigation::refuse:
                return false;
        }
        return false;
    }

    void show_own_page(const std::string& html) {
        own_page_pending_ = true;
        if (FAILED(webview_->NavigateToString(wide(html, Conversion::lenient).c_str()))) own_page_pending_ = false;
    }

    // A dead renderer is reloaded after a growing pause; a dead browser
    // process takes the web view with it, so that is made anew. After too
    // many deaths in a short time the page is not tried again.
    void process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
        check(args->get_ProcessFailedKind(&kind), "Cannot read why a web view process failed");
        const bool browser_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
        if (!browser_gone && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
            kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
            return;  // a helper process (GPU, utility): WebView2 restarts it itself
        }
        const auto delay = backoff_.on_death(ReloadBackoff::Clock::now());
        if (!delay) {
            gave_up_ = true;
            std::cerr << "The page's web process died " << ReloadBackoff::deaths_allowed + 1 << " times within "
                      << ReloadBackoff::window.count() << " s; showing an error page instead of reloading it"
                      << std::endl;
        } else {
            std::cerr << (browser_gone ? "The web view's browser process died" : "The page's web process died")
                      << "; reloading the page" << std::endl;
        }
        if (browser_gone) revive_browser_ = true;
        // Not from inside WebView2's own event: from the message loop.
        SetTimer(hwnd_, revive_timer, static_cast<UINT>(delay ? delay->count() : 0), nullptr);
    }

    void revive() {
        if (revive_browser_) {
            revive_browser_ = false;
            if (controller_) controller_->Close();
            webview_.Reset();
            controller_.Reset();
            environment_.Reset();
            try {
                start_web_view();  // shows the error page instead once gave_up_ is set
            } catch (const std::exception& error) {
                failure_ = error.what();
                DestroyWindow(hwnd_);
            }
            return;
        }
        if (!webview_) return;
        if (gave_up_) {
            show_own_page(crashed_page());
        } else {
            webview_->Reload();
        }
    }

    // Iframes (of the top-level document) get a refusal instead of silence.
    // Needs a runtime with ICoreWebView2_4 and ICoreWebView2Frame2; older
    // runtimes, and iframes nested deeper, leave such calls unanswered.
    void listen_to_frames() {
        ComPtr<ICoreWebView2_4> webview4;
        if (FAILED(webview_.As(&webview4))) return;
        EventRegistrationToken token{};
        webview4->add_FrameCreated(
            Callback<ICoreWebView2FrameCreatedEventHandler>(
                [this](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
                    ComPtr<ICoreWebView2Frame> frame;
                    ComPtr<ICoreWebView2Frame2> frame2;
                    if (FAILED(args->get_Frame(&frame)) || FAILED(frame.As(&frame2))) return S_OK;
                    EventRegistrationToken frame_token{};
                    return frame2->add_WebMessageReceived(
                        Callback<ICoreWebView2FrameWebMessageReceivedEventHandler>(
                            [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* message) -> HRESULT {
                                ComPtr<ICoreWebView2Frame2> from;
                                if (FAILED(sender->QueryInterface(IID_PPV_ARGS(&from)))) return S_OK;
                                return guarded([&] { receive(message, from); });
                            })
                            .Get(),
                        &frame_token);
                })
                .Get(),
            &token);
    }

    // Handled later from the task queue: a dialog's nested loop must not run
    // inside a WebView2 event handler.
    void receive(ICoreWebView2WebMessageReceivedEventArgs* args, ComPtr<ICoreWebView2Frame2> frame) {
        LPWSTR raw_source = nullptr;
        std::string source;
        if (SUCCEEDED(args->get_Source(&raw_source)) && raw_source != nullptr) {
            source = utf8(raw_source, Conversion::lenient);
        }
        CoTaskMemFree(raw_source);

        LPWSTR raw_text = nullptr;
        const HRESULT got = args->TryGetWebMessageAsString(&raw_text);
        const std::wstring text = SUCCEEDED(got) && raw_text != nullptr ? std::wstring(raw_text) : std::wstring();
        CoTaskMemFree(raw_text);

        // Not of the form "<id> <request>": nothing to answer to.
        const auto space = text.find(L' ');
        if (space == 0 || space == std::wstring::npos || space > 15) return;
        std::uint64_t page_id = 0;
        for (std::size_t i = 0; i < space; ++i) {
            if (text[i] < L'0' || text[i] > L'9') return;
            page_id = page_id * 10 + static_cast<std::uint64_t>(text[i] - L'0');
        }

        ReplyTable::Entry entry;
        entry.page_id = page_id;
        if (frame) {
            entry.frame = frame;
        } else {
            entry.view = webview_;
        }
        const auto key = replies_->add(std::move(entry));
        std::string request = utf8(std::wstring_view(text).substr(space + 1), Conversion::lenient);
        Caller caller = caller_from(source, !frame);
        post([this, key, request = std::move(request), caller = std::move(caller)] {
            dispatch(key, request, caller);
        });
    }

    void dispatch(std::uint64_t key, const std::string& request, const Caller& caller) {
        std::shared_ptr<ReplyTable> replies = replies_;
        try {
            host_.handle(request, caller, [replies, key](Outcome outcome) { replies->answer(key, outcome); });
        } catch (const std::exception& error) {
            replies->answer(key, {false, error.what()});
        } catch (...) {
            replies->answer(key, {false, "The bridge call failed"});
        }
    }

    // In development the page's server may start after the shell: a failed
    // top-level load shows a short waiting page and tries the start address
    // again every second.
    void navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL succeeded = FALSE;
        if (serving_ || gave_up_ || FAILED(args->get_IsSuccess(&succeeded)) || succeeded) return;
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        args->get_WebErrorStatus(&status);
        if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return;
        show_own_page(waiting_page(settings_.url));
        SetTimer(hwnd_, retry_timer, 1000, nullptr);
    }

    // Declared first, so COM outlives every COM object held below.
    ComApartment apartment_;
    WindowSettings settings_;
    BridgeHost& host_;
    std::shared_ptr<TaskQueue> queue_;
    std::shared_ptr<ReplyTable> replies_;
    HWND hwnd_ = nullptr;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> webview_;
    ReloadBackoff backoff_;
    std::wstring start_uri_;
    std::wstring storage_path_;
    std::string failure_;
    bool debug_ = false;
    bool started_ = false;
    bool shown_ = false;
    bool serving_ = false;              // production: the page folder at tivax://app
    bool own_page_pending_ = false;     // the next navigation is a page of our own
    bool gave_up_ = false;              // the page died too often: the error page stays
    bool revive_browser_ = false;
    bool blocking_session_end_ = false;
    bool dialog_open_ = false;
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<WebView2Window>(settings, host);
}

}  // namespace tivax::platform
