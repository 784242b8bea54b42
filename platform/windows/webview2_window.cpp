// The main window on Windows: a Win32 window hosting one WebView2 control,
// and the web view's life in it (creation, process failures, navigation).
//
// Implemented here: the window itself (size by DPI, close, session end), the
// UI-thread task queue, the file dialog, and the web view's events. The
// bridge's transport is in webview2_messages.cpp, the app origin's requests
// in webview2_scheme.cpp, the environment's options in webview2_environment.cpp.
#include <windows.h>
#include <shobjidl.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "browser_launches.hpp"
#include "dialog_guard.hpp"
#include "platform.hpp"
#include "reload_backoff.hpp"
#include "web_text.hpp"
#include "webview2_com.hpp"
#include "webview2_messages.hpp"
#include "webview2_environment.hpp"
#include "webview2_scheme.hpp"
#include "windows_text.hpp"

namespace tivax::platform {
namespace {

using web_text::crashed_page;
using web_text::is_address;
using web_text::waiting_page;

using namespace webview2;
using windows_text::Conversion;
using windows_text::system_message;
using windows_text::utf8;
using windows_text::wide;

constexpr wchar_t window_class_name[] = L"TivaxMainWindow";
constexpr UINT task_message = WM_APP + 1;
constexpr UINT_PTR retry_timer = 1;
constexpr UINT_PTR revive_timer = 2;
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;

// Tasks handed to the UI thread from any thread. Each post sends a wake-up
// message and each wake-up drains the queue, so tasks also run inside the
// nested loop of a modal dialog.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    HWND window = nullptr;  // null once the window is gone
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
        // Per-Monitor-V2 DPI awareness comes from the manifest (tivax.manifest).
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
        // Made at the system's DPI; sized again for the DPI of the monitor it
        // landed on, while still hidden.
        const SIZE own = outer_size(settings.width, settings.height, GetDpiForWindow(hwnd_));
        SetWindowPos(hwnd_, nullptr, 0, 0, own.cx, own.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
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
        start_uri_ = wide(web_text::start_address(settings_.url));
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
        // bridge calls and posted tasks go on being served. An ending closes
        // it as cancelled, and the window closes once the call has its answer.
        if (close_requested_) return std::nullopt;
        active_dialog_ = dialog;
        const HRESULT shown = dialog->Show(hwnd_);
        active_dialog_.Reset();
        if (close_requested_) {
            if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
            return std::nullopt;
        }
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

    // Closing the controller ends the browser process once nothing uses it;
    // BrowserProcessExited comes after it has released every resource, the
    // user data folder among them, as long as the environment is held. The
    // event arrives through this thread's messages, so they keep being
    // dispatched while it is waited for.
    bool end_web_session(std::chrono::steady_clock::time_point deadline) override {
        if (hwnd_ != nullptr) DestroyWindow(hwnd_);
        while (environment5_ && !browser_exited_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        // No web view was made, or a runtime too old to tell: nothing to wait for.
        const bool ended = !environment5_ || browser_exited_;
        let_go_of_web_view();
        return ended;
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
                    if (webview_) webview_->Navigate(wide(retry_uri_, Conversion::lenient).c_str());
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
            default:
                break;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    // Answers an open file dialog as cancelled; true when there was one.
    bool cancel_dialog() {
        if (!active_dialog_) return false;
        close_requested_ = true;
        active_dialog_->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
        return true;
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
        // The environment and its BrowserProcessExited handler stay until
        // end_web_session() has seen the browser process end.
        if (controller_) controller_->Close();
        webview_.Reset();
        controller_.Reset();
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

    // The environment for the web-view data folder, with the app scheme
    // registered; the rest follows from its completion.
    void start_web_view() {
        const ComPtr<ICoreWebView2EnvironmentOptions> options = environment_options();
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

    // Top-frame navigations and new windows go where the bridge says; a new
    // window is never opened here.
    void keep_navigation_inside() {
        EventRegistrationToken token{};
        check(webview_->add_NavigationStarting(
                  handler<ICoreWebView2NavigationStartingEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                          return guarded([&] {
                              LPWSTR raw = nullptr;
                              if (FAILED(args->get_Uri(&raw))) {
                                  args->put_Cancel(TRUE);
                                  return;
                              }
                              const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);
                              CoTaskMemFree(raw);
                              // A page of the shell's own (NavigateToString) goes on.
                              own_page_loading_ = std::exchange(own_page_pending_, false);
                              if (own_page_loading_) return;
                              if (!follow(uri, true, gesture_of(*args))) {
                                  args->put_Cancel(TRUE);
                              } else {
                                  loading_uri_ = uri;
                              }
                          });
                      })
                      .Get(),
                  &token),
              "Cannot follow the page's navigation");
        check(webview_->add_NewWindowRequested(
                  handler<ICoreWebView2NewWindowRequestedEventHandler>(
                      [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                          return guarded([&] {
                              args->put_Handled(TRUE);  // no popup, whatever the answer
                              LPWSTR raw = nullptr;
                              if (FAILED(args->get_Uri(&raw))) return;
                              const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);
                              CoTaskMemFree(raw);
                              follow(uri, false, gesture_of(*args));
                          });
                      })
                      .Get(),
                  &token),
              "Cannot follow the page's new windows");
        refuse_downloads();
    }

    // Whether the user's click or key press started a navigation.
    template <typename Args>
    static BrowserLaunches::Gesture gesture_of(Args& args) {
        BOOL user = FALSE;
        if (FAILED(args.get_IsUserInitiated(&user))) return BrowserLaunches::Gesture::unknown;
        return user ? BrowserLaunches::Gesture::user : BrowserLaunches::Gesture::none;
    }

    // WebView2 says neither which frame started a download nor whether a
    // user's click did: nothing is written, from any page.
    void refuse_downloads() {
        ComPtr<ICoreWebView2_4> webview4;
        if (FAILED(webview_.As(&webview4))) return;
        EventRegistrationToken token{};
        check(webview4->add_DownloadStarting(
                  handler<ICoreWebView2DownloadStartingEventHandler>(
                      [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
                          args->put_Cancel(TRUE);
                          args->put_Handled(TRUE);
                          std::string uri = "(unknown)";
                          ComPtr<ICoreWebView2DownloadOperation> download;
                          LPWSTR raw = nullptr;
                          if (SUCCEEDED(args->get_DownloadOperation(&download)) && download &&
                              SUCCEEDED(download->get_Uri(&raw)) && raw != nullptr) {
                              uri = web_text::shown_address(utf8(raw, Conversion::lenient));
                          }
                          CoTaskMemFree(raw);
                          std::cerr << "Refused a download of " << uri << ": the page may not save files" << std::endl;
                          return S_OK;
                      })
                      .Get(),
                  &token),
              "Cannot refuse the page's downloads");
    }

    // True when the navigation may go on in this window.
    bool follow(const std::string& uri, bool in_place, BrowserLaunches::Gesture gesture) {
        switch (host_.navigation(uri)) {
            case Navigation::stay:
                return in_place;
            case Navigation::open_in_browser: {
                const auto decision = launches_.decide(uri, gesture, BrowserLaunches::Clock::now());
                if (!decision.said.empty()) std::cerr << decision.said << std::endl;
                if (!decision.launch) return false;
                try {
                    system().open_in_browser(uri);
                } catch (const std::exception& error) {
                    std::cerr << error.what() << std::endl;
                }
                return false;
            }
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
    // process takes the web view with it, so that is made anew once all its
    // processes have let go of the user-data folder. After too many deaths
    // in a short time the page is not tried again.
    //
    // An unresponsive renderer is alive, only busy (WebView2 says so again
    // every few seconds while a script runs long): its page and state stay,
    // and F5 reloads it if the user wants.
    void process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
        check(args->get_ProcessFailedKind(&kind), "Cannot read why a web view process failed");
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
            if (!reported_unresponsive_) std::cerr << "The page is not responding; leaving it to finish" << std::endl;
            reported_unresponsive_ = true;
            return;
        }
        const bool browser_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
        if (!browser_gone && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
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
        // Not from inside WebView2's own event: from the message loop.
        const UINT pause = static_cast<UINT>(delay ? delay->count() : 0);
        if (browser_gone) {
            revive_browser_ = true;
            revive_delay_ = pause;
            // Without the exit event (an old Runtime) the pause has to do.
            if (environment5_ && !browser_exited_) return;
        }
        SetTimer(hwnd_, revive_timer, pause, nullptr);
    }

    // The environment's browser processes are all gone, so the user-data
    // folder is free again: a dead browser process may be replaced now.
    void browser_exited() {
        browser_exited_ = true;
        if (revive_browser_ && hwnd_ != nullptr) SetTimer(hwnd_, revive_timer, revive_delay_, nullptr);
    }

    void let_go_of_web_view() {
        if (controller_) controller_->Close();
        if (environment5_) environment5_->remove_BrowserProcessExited(browser_exit_token_);
        environment5_.Reset();
        webview_.Reset();
        controller_.Reset();
        environment_.Reset();
    }

    void revive() {
        if (revive_browser_) {
            revive_browser_ = false;
            browser_exited_ = false;
            let_go_of_web_view();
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
            handler<ICoreWebView2FrameCreatedEventHandler>(
                [this](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
                    ComPtr<ICoreWebView2Frame> frame;
                    ComPtr<ICoreWebView2Frame2> frame2;
                    if (FAILED(args->get_Frame(&frame)) || FAILED(frame.As(&frame2))) return S_OK;
                    EventRegistrationToken frame_token{};
                    return frame2->add_WebMessageReceived(
                        handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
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

        // WebView2 hands the message over only as a copy: it is refused
        // before any further copy when too long.
        LPWSTR raw_text = nullptr;
        const HRESULT got = args->TryGetWebMessageAsString(&raw_text);
        const std::wstring_view posted = SUCCEEDED(got) && raw_text != nullptr ? std::wstring_view(raw_text) : std::wstring_view();
        const bool too_large = posted.size() > max_message_bytes;
        auto call = parse_page_call(std::wstring(too_large ? posted.substr(0, 32) : posted));
        CoTaskMemFree(raw_text);
        if (!call) return;

        ReplyTable::Entry entry;
        entry.call_id = std::move(call->id);
        if (frame) {
            entry.frame = frame;
        } else {
            entry.view = webview_;
        }
        const auto key = replies_->add(std::move(entry));
        if (too_large) {
            replies_->answer(key, {false, call_too_large_message});
            return;
        }
        Caller caller = caller_from(source, !frame);
        post([this, key, request = std::move(call->request), caller = std::move(caller)] {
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

    // A failed top-level load is one line on the error stream. In
    // development the page's server may be down, or not up yet: the waiting
    // page shows, and the page is tried again every second until it loads.
    void navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
        reported_unresponsive_ = false;  // a new page
        BOOL succeeded = FALSE;
        if (gave_up_ || FAILED(args->get_IsSuccess(&succeeded))) return;
        if (succeeded) {
            if (!own_page_loading_) {
                retry_uri_.clear();
                keep_the_app_shown();
            }
            return;
        }
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        args->get_WebErrorStatus(&status);
        if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED || own_page_loading_) return;
        if (retry_uri_ != loading_uri_) {
            int http_status = 0;
            ComPtr<ICoreWebView2NavigationCompletedEventArgs2> answer;
            if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&answer)))) answer->get_HttpStatusCode(&http_status);
            std::cerr << "Cannot load the page " << loading_uri_ << ": web error status " << static_cast<int>(status);
            if (http_status != 0) std::cerr << ", the answer was " << http_status;
            std::cerr << std::endl;
        }
        if (serving_) return;
        retry_uri_ = loading_uri_;
        show_own_page(waiting_page(retry_uri_));
        SetTimer(hwnd_, retry_timer, 1000, nullptr);
    }

    // The top frame shows the app's origin or the shell's own page: any
    // other document that got there brings the app's page back.
    void keep_the_app_shown() {
        LPWSTR raw = nullptr;
        if (FAILED(webview_->get_Source(&raw)) || raw == nullptr) return;
        const std::string source = utf8(raw, Conversion::lenient);
        CoTaskMemFree(raw);
        if (host_.navigation(source) == Navigation::stay) return;
        std::cerr << "The page left the app for " << web_text::shown_address(source) << "; showing the app's page again"
                  << std::endl;
        webview_->Navigate(start_uri_.c_str());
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
    std::string loading_uri_;  // the top frame's latest navigation that went ahead
    std::string retry_uri_;    // development: the page to load again once the server answers
    std::wstring storage_path_;
    std::string failure_;
    bool debug_ = false;
    bool started_ = false;
    bool shown_ = false;
    bool serving_ = false;              // production: the page folder at tivax://app
    bool own_page_pending_ = false;     // the next navigation is a page of our own
    bool own_page_loading_ = false;     // the navigation under way is one of them
    BrowserLaunches launches_;
    bool gave_up_ = false;              // the page died too often: the error page stays
    bool revive_browser_ = false;       // a dead browser process: a new environment is due
    bool browser_exited_ = false;       // this environment's processes have all ended
    bool reported_unresponsive_ = false;  // said once per page
    UINT revive_delay_ = 0;
    ComPtr<ICoreWebView2Environment5> environment5_;
    EventRegistrationToken browser_exit_token_{};
    bool blocking_session_end_ = false;
    bool dialog_open_ = false;
    bool close_requested_ = false;     // an ending came while a dialog was open
    ComPtr<IFileOpenDialog> active_dialog_;
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host) {
    return std::make_unique<WebView2Window>(settings, host);
}

}  // namespace tivax::platform
