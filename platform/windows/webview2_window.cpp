// The main window on Windows: a Win32 window hosting one WebView2 control,
// made and run here (size by DPI, the message loop, the UI-thread task queue,
// the making of the web view); the rest of it is in the files
// webview2_window.hpp names. The bridge's transport is in
// webview2_messages.cpp, the app origin's requests in webview2_scheme.cpp,
// the environment's options in webview2_environment.cpp.
#include <exception>
#include <stdexcept>
#include <utility>

#include "web_text.hpp"
#include "webview2_environment.hpp"
#include "webview2_scheme.hpp"
#include "windows_listeners.hpp"
#include "webview2_window.hpp"
#include "windows_copies.hpp"
#include "windows_text.hpp"

namespace tivax::platform {
namespace webview2 {
namespace {

using web_text::crashed_page;
using web_text::is_address;

using windows_text::Conversion;
using windows_text::system_message;
using windows_text::wide;

using windows_copies::main_window_class;
constexpr UINT task_message = WM_APP + 1;
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;

int scaled(int size, UINT dpi) { return MulDiv(size, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// Outer window size for a client area of the given logical size.
SIZE outer_size(int width, int height, UINT dpi) {
    RECT frame{0, 0, scaled(width, dpi), scaled(height, dpi)};
    AdjustWindowRectExForDpi(&frame, window_style, FALSE, 0, dpi);
    return {frame.right - frame.left, frame.bottom - frame.top};
}

}  // namespace

WebView2Window::WebView2Window(const WindowSettings& settings, BridgeHost& host)
    : settings_(settings),
      host_(host),
      queue_(std::make_shared<TaskQueue>()),
      replies_(std::make_shared<ReplyTable>()) {
    // Per-Monitor-V2 DPI awareness comes from the manifest (tivax.manifest).
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = static_cast<UINT>(sizeof window_class);
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = main_window_class;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw std::runtime_error("Cannot register the window class: " + system_message(GetLastError()));
    }

    const SIZE size = outer_size(settings.width, settings.height, GetDpiForSystem());
    const HWND created = CreateWindowExW(0, main_window_class, wide(settings.title).c_str(), window_style,
                                         CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, this);
    if (created == nullptr) {
        hwnd_ = nullptr;
        throw std::runtime_error("Cannot create the window: " + system_message(GetLastError()));
    }
    // Made at the system's DPI; sized again for the DPI of the monitor it
    // landed on, while still hidden.
    const SIZE own = outer_size(settings.width, settings.height, GetDpiForWindow(hwnd_));
    SetWindowPos(hwnd_, nullptr, 0, 0, own.cx, own.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    std::lock_guard lock(queue_->mutex);
    queue_->window = hwnd_;
}

void WebView2Window::run(const LoopSettings& loop) {
    if (started_ || hwnd_ == nullptr) throw std::runtime_error("The window has already been shown once");
    if (loop.private_mode) throw std::runtime_error("The Windows window has no private mode");
    if (loop.storage_path.empty()) throw std::runtime_error("The web-view storage folder is not set");
    started_ = true;
    debug_ = loop.debug;
    serving_ = !is_address(settings_.url);
    start_uri_ = web_text::start_address(settings_.url);
    // At `localhost` the page is loaded from a literal address, chosen at
    // each load, of a listener that belongs to this user.
    dev_ = dev_server::localhost_server(start_uri_);
    if (dev_) {
        start_uri_ = dev_->text();
        user_ = windows_listeners::current_user();
    }
    storage_path_ = wide(loop.storage_path);
    remote_debugging_port_ = loop.automation ? loop.remote_debugging_port : 0;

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

void WebView2Window::answer_copies(std::function<bool(const std::string& request)> answer) {
    answer_copies_ = std::move(answer);
}

// The later start handed this process its leave to take the foreground
// (AllowSetForegroundWindow) before it asked. A window still hidden while
// its web view is made comes up in front when it is shown.
bool WebView2Window::bring_to_front(const std::string& /*activation*/) {
    if (hwnd_ == nullptr || !IsWindow(hwnd_)) return false;
    if (!shown_) return true;
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    SetForegroundWindow(hwnd_);
    return true;
}

void WebView2Window::post(std::function<void()> task) {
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

LRESULT CALLBACK WebView2Window::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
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

LRESULT WebView2Window::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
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
        // The web view draws drop-downs and tooltips in windows of their
        // own, placed from where it last heard the window was.
        case WM_MOVE:
        case WM_MOVING:
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_SETFOCUS:
            if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_CLOSE:
            if (cancel_dialog()) return 0;
            if (settings_.confirm_close && !confirm_close(hwnd)) return 0;
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            closed();
            return 0;
        case WM_TIMER:
            if (wparam == retry_timer) {
                KillTimer(hwnd, retry_timer);
                if (webview_) load_page(retry_uri_);
                return 0;
            }
            if (wparam == watch_timer) {
                check_dev_server();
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
            // the work, close the web view and wait until its browser
            // process has written the data, all now.
            cancel_dialog();
            end_web_session(host_.shut_down());
            unblock_session_end(hwnd);
            return 0;
        case task_message:
            drain_tasks();
            return 0;
        // A later copy's request (windows_copies.hpp). Anything on this
        // desktop may send one; all it can do is bring the window forward.
        case WM_COPYDATA:
            if (const auto request = windows_copies::request_of(lparam)) {
                return answer_copies_ && answer_copies_(*request) ? windows_copies::request_done : 0;
            }
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WebView2Window::drain_tasks() {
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
void WebView2Window::fail(const std::string& what, HRESULT result) {
    if (hwnd_ == nullptr) return;  // closed meanwhile: nothing to report
    failure_ = what + ": " + system_message(static_cast<DWORD>(result));
    DestroyWindow(hwnd_);
}

// The environment for the web-view data folder, with the app scheme
// registered; the rest follows from its completion.
void WebView2Window::start_web_view() {
    const ComPtr<ICoreWebView2EnvironmentOptions> options = environment_options(remote_debugging_port_);
    const HRESULT started = create_environment(
        storage_path_, options.Get(),
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                return guarded([&] { environment_created(result, environment); });
            })
            .Get());
    if (FAILED(started)) throw std::runtime_error(start_failure(started));
}

// The loader answers "file not found" when no WebView2 Runtime is
// installed; that text is what the start-up failure box recognises.
std::string WebView2Window::start_failure(HRESULT result) {
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        return std::string(windows_text::webview2_runtime_missing) + " on this computer";
    }
    return "Cannot start WebView2: " + system_message(static_cast<DWORD>(result));
}

void WebView2Window::fit_web_view() {
    if (!controller_) return;
    RECT bounds{};
    GetClientRect(hwnd_, &bounds);
    controller_->put_Bounds(bounds);
}

void WebView2Window::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        if (hwnd_ == nullptr) return;
        failure_ = start_failure(FAILED(result) ? result : E_POINTER);
        DestroyWindow(hwnd_);
        return;
    }
    if (hwnd_ == nullptr) return;
    environment_ = environment;
    if (SUCCEEDED(environment_.As(&environment5_)) &&
        FAILED(environment5_->add_BrowserProcessExited(
            handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                [this](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                    return guarded([&] { browser_exited(); });
                })
                .Get(),
            &browser_exit_token_))) {
        environment5_.Reset();
    }
    const HRESULT started = environment->CreateCoreWebView2Controller(
        hwnd_, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   [this](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
                       return guarded([&] { controller_created(created, controller); });
                   })
                   .Get());
    if (FAILED(started)) fail("Cannot create the web view", started);
}

// WebView2 asks for a failed creation to be tried again, from a new
// environment (a Runtime update may have removed the old one's version),
// unless it failed with ERROR_INVALID_STATE: another program runs a browser
// process on this data folder with other options, which a retry cannot
// change. E_ABORT means the window went away meanwhile.
void WebView2Window::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        const HRESULT why = FAILED(result) ? result : E_POINTER;
        const bool retry = why != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) && why != E_ABORT &&
                           ++creation_retries_ <= creation_retries_allowed;
        if (!retry || hwnd_ == nullptr) {
            fail("Cannot create the web view", why);
            return;
        }
        // Not from inside WebView2's completion handler.
        post([this] {
            if (hwnd_ == nullptr) return;
            let_go_of_web_view();
            try {
                start_web_view();
            } catch (const std::exception& error) {
                failure_ = error.what();
                DestroyWindow(hwnd_);
            }
        });
        return;
    }
    creation_retries_ = 0;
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

void WebView2Window::set_up(ICoreWebView2Controller* controller) {
    controller_ = controller;
    check(controller_->get_CoreWebView2(&webview_), "Cannot reach the web view");
    fit_web_view();

    ComPtr<ICoreWebView2Settings> settings;
    check(webview_->get_Settings(&settings), "Cannot read the web view's settings");
    // Outside development the page is the app, not a web page: no
    // inspector, no browser keys (F5, Ctrl+R, Ctrl+P, Ctrl+F; editing keys
    // stay), no menu offering Reload, Save as or Print, no status bar.
    const BOOL development = debug_ ? TRUE : FALSE;
    check(settings->put_AreDevToolsEnabled(development), "Cannot set the developer tools");
    check(settings->put_AreDefaultContextMenusEnabled(development), "Cannot set the context menu");
    check(settings->put_IsStatusBarEnabled(development), "Cannot set the status bar");
    ComPtr<ICoreWebView2Settings3> keys;
    check(settings.As(&keys), "Cannot reach the web view's browser keys");
    check(keys->put_AreBrowserAcceleratorKeysEnabled(development), "Cannot set the browser keys");
    check(settings->put_IsWebMessageEnabled(TRUE), "Cannot enable the bridge's messages");
    // alert, confirm and prompt use WebView2's own dialogs; <input
    // type=file> opens the system's picker by itself.
    check(settings->put_AreDefaultScriptDialogsEnabled(TRUE), "Cannot enable the page's dialogs");

    EventRegistrationToken token{};
    check(webview_->add_WebMessageReceived(
              handler<ICoreWebView2WebMessageReceivedEventHandler>(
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
              handler<ICoreWebView2ProcessFailedEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                      return guarded([&] { process_failed(args); });
                  })
                  .Get(),
              &token),
          "Cannot follow the web view's processes");
    check(webview_->add_NavigationCompleted(
              handler<ICoreWebView2NavigationCompletedEventHandler>(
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
              script.c_str(), handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                                  [this](HRESULT added, LPCWSTR) -> HRESULT {
                                      return guarded([&] {
                                          if (FAILED(added)) {
                                              fail("Cannot install the bridge in the page", added);
                                          } else if (webview_ && gave_up_) {
                                              show_own_page(crashed_page());
                                          } else if (webview_) {
                                              load_page(start_uri_);
                                          }
                                      });
                                  })
                                  .Get()),
          "Cannot install the bridge in the page");
}

// Every request for tivax://app is answered from the page folder: from the
// page, its frames and its workers where the Runtime can say so (the older
// filter reaches only the top document and its same-origin frames).
void WebView2Window::serve_app_origin() {
    const std::wstring filter = wide(std::string(app_origin) + "/*");
    ComPtr<ICoreWebView2_22> webview22;
    if (SUCCEEDED(webview_.As(&webview22))) {
        check(webview22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                  filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL),
              "Cannot serve the page");
    } else {
        check(webview_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
              "Cannot serve the page");
    }
    EventRegistrationToken token{};
    check(webview_->add_WebResourceRequested(
              handler<ICoreWebView2WebResourceRequestedEventHandler>(
                  [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                      return guarded([&] {
                          if (environment_) serve_app_request(*environment_.Get(), host_, *args);
                      });
                  })
                  .Get(),
              &token),
          "Cannot serve the page");
}

}  // namespace webview2

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<webview2::WebView2Window>(settings, host);
}

}  // namespace tivax::platform
