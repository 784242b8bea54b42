// How the Windows window ends, for its message handler (webview2_window.cpp):
// the close button may ask first, an ending while a file dialog is open
// cancels the dialog first, a session end is held up only while work is
// unsaved, and end_web_session() closes the web view and waits for its
// browser process to let go of the web data.
#include "webview2_window.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {
using windows_text::Conversion;
using windows_text::wide;

WebView2Window::~WebView2Window() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    replies_->close();
}

// Closing the controller ends the browser process once nothing uses it;
// BrowserProcessExited comes after it has released every resource, the
// user data folder among them, as long as the environment is held. The
// event arrives through this thread's messages, so they keep being
// dispatched while it is waited for.
bool WebView2Window::end_web_session(std::chrono::steady_clock::time_point deadline) {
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

// Answers an open file dialog as cancelled; true when there was one.
bool WebView2Window::cancel_dialog() {
    if (!active_dialog_) return false;
    close_requested_ = true;
    active_dialog_->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    return true;
}

void WebView2Window::unblock_session_end(HWND hwnd) {
    if (!blocking_session_end_) return;
    ShutdownBlockReasonDestroy(hwnd);
    blocking_session_end_ = false;
}

bool WebView2Window::confirm_close(HWND hwnd) const {
    const std::wstring title = wide(settings_.title, Conversion::lenient);
    const std::wstring question = L"Close " + title + L"?";
    return MessageBoxW(hwnd, question.c_str(), title.c_str(), MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
}

void WebView2Window::closed() {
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
    KillTimer(hwnd_, watch_timer);
    // The environment and its BrowserProcessExited handler stay until
    // end_web_session() has seen the browser process end.
    if (controller_) controller_->Close();
    webview_.Reset();
    controller_.Reset();
    hwnd_ = nullptr;
    PostQuitMessage(0);
}

void WebView2Window::let_go_of_web_view() {
    if (controller_) controller_->Close();
    if (environment5_) environment5_->remove_BrowserProcessExited(browser_exit_token_);
    environment5_.Reset();
    webview_.Reset();
    controller_.Reset();
    environment_.Reset();
}

}  // namespace tivax::platform::webview2
