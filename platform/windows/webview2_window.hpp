// The main window on Windows, shared by the files that implement it: the
// window and the making of its web view (webview2_window.cpp), page calls
// (webview2_bridge_calls.cpp), loading the page, the development server's
// waiting page and process failures (webview2_page_loading.cpp), where the
// page may go and the browser (webview2_navigation.cpp), the file dialog
// (webview2_file_dialog.cpp) and the ending sequence (webview2_ending.cpp).
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_launches.hpp"
#include "dev_server.hpp"
#include "platform.hpp"
#include "refusal_lines.hpp"
#include "reload_backoff.hpp"
#include "webview2_com.hpp"
#include "webview2_messages.hpp"

namespace tivax::platform::webview2 {

inline constexpr UINT_PTR retry_timer = 1;
inline constexpr UINT_PTR revive_timer = 2;
inline constexpr UINT_PTR watch_timer = 3;  // development: while the server's page is shown
inline constexpr int creation_retries_allowed = 2;  // a failed web view creation, tried again

// Tasks handed to the UI thread from any thread. Each post sends a wake-up
// message and each wake-up drains the queue, so tasks also run inside the
// nested loop of a modal dialog.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    HWND window = nullptr;  // null once the window is gone
};

class WebView2Window final : public Window {
public:
    WebView2Window(const WindowSettings& settings, BridgeHost& host);
    ~WebView2Window() override;
    WebView2Window(const WebView2Window&) = delete;
    WebView2Window& operator=(const WebView2Window&) = delete;

    void run(const LoopSettings& loop) override;
    std::optional<std::vector<std::string>> open_dialog(DialogKind kind) override;
    bool end_web_session(std::chrono::steady_clock::time_point deadline) override;
    void post(std::function<void()> task) override;
    void answer_copies(std::function<bool(const std::string& request)> answer) override;
    bool bring_to_front(const std::string& activation) override;

private:
    // webview2_window.cpp
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void drain_tasks();
    void fail(const std::string& what, HRESULT result);
    void start_web_view();
    static std::string start_failure(HRESULT result);
    void fit_web_view();
    void environment_created(HRESULT result, ICoreWebView2Environment* environment);
    void controller_created(HRESULT result, ICoreWebView2Controller* controller);
    void set_up(ICoreWebView2Controller* controller);
    void serve_app_origin();

    // webview2_ending.cpp
    bool cancel_dialog();
    void unblock_session_end(HWND hwnd);
    bool confirm_close(HWND hwnd) const;
    void closed();
    void let_go_of_web_view();

    // webview2_navigation.cpp
    void keep_navigation_inside();
    template <typename Args>
    static BrowserLaunches::Gesture gesture_of(Args& args);
    void refuse_downloads();
    bool follow(const std::string& uri, bool in_place, BrowserLaunches::Gesture gesture);
    bool stranger_could_answer(const std::string& uri);
    void say_refusal(const RefusalLines::Kind& kind, std::string_view subject,
                     const std::function<std::string()>& line);
    void keep_the_app_shown();

    // webview2_page_loading.cpp
    void load_page(std::string address);
    void wait_for_server(const std::string& address, const std::string& reason);
    void check_dev_server();
    void navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    void show_own_page(const std::string& html);
    void process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void browser_exited();
    void revive();

    // webview2_bridge_calls.cpp
    void listen_to_frames();
    void receive(ICoreWebView2WebMessageReceivedEventArgs* args, ComPtr<ICoreWebView2Frame2> frame);
    void dispatch(std::uint64_t key, const std::string& request, const Caller& caller);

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
    std::string start_uri_;
    std::optional<dev_server::Address> dev_;  // development at localhost: loaded from a literal address
    std::string user_;                        // this process's user, as the listener table names owners
    std::string loading_uri_;  // the top frame's latest navigation that went ahead
    std::string retry_uri_;    // development: the page to load again once the server answers
    std::wstring storage_path_;
    int remote_debugging_port_ = 0;  // automation builds: the DevTools port Edge WebDriver attaches to
    std::string failure_;
    bool debug_ = false;
    bool started_ = false;
    bool shown_ = false;
    bool serving_ = false;              // production: the page folder at tivax://app
    bool own_page_pending_ = false;     // the next navigation is a page of our own
    bool own_page_loading_ = false;     // the navigation under way is one of them
    BrowserLaunches launches_;
    RefusalLines refusals_;  // every refusal line of the window goes through it
    bool gave_up_ = false;              // the page died too often: the error page stays
    bool revive_browser_ = false;       // a dead browser process: a new environment is due
    bool browser_exited_ = false;       // this environment's processes have all ended
    bool reported_unresponsive_ = false;  // said once per page
    bool renderer_died_ = false;          // until the reload: WebView2's own error page is shown
    int creation_retries_ = 0;
    UINT revive_delay_ = 0;
    ComPtr<ICoreWebView2Environment5> environment5_;
    EventRegistrationToken browser_exit_token_{};
    bool blocking_session_end_ = false;
    bool dialog_open_ = false;
    bool close_requested_ = false;     // an ending came while a dialog was open
    ComPtr<IFileOpenDialog> active_dialog_;
    std::function<bool(const std::string&)> answer_copies_;
};

}  // namespace tivax::platform::webview2
