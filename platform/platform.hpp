// The one narrow interface between the portable core and a system backend.
//
// A backend is one folder under platform/ (linux/, macos/, windows/) that
// implements everything declared here. The rules that more than one backend
// follows (the development server's, the browser launches', the bridge's
// page text, the frame keys, the reload back-off, the one open dialog, the
// engines' environment switches, the POSIX facts) live once in platform/shared/, which the core never
// includes. The core (app/, bridge/, store/) includes this header and the
// standard library only, so a backend can be removed without touching it.
//
// Implemented by
//   platform/linux/    WebKitGTK 4.1 window, /proc process list, POSIX facts
//   platform/macos/    WKWebView window, libproc process list, POSIX facts
//   platform/windows/  WebView2 window, Toolhelp32 process list, Win32 facts
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivax::platform {

// ---------------------------------------------------------------------------
// Paths cross this interface as UTF-8 text on every system. These two turn
// such text into a std::filesystem::path and back through char8_t, never
// through the narrow std::string forms, which Windows reads and writes in
// the ANSI code page (where a name such as "Müller" or "测试" is lost).

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------
// System facts and services. Every call fails with an exception whose
// message names what failed and the path or variable involved.

using ProcessId = std::uint64_t;

// Reading one process's name can fail in three expected ways while the list
// is being walked; the caller skips those. Any other failure is thrown.
enum class NameRead { ok, vanished, access_denied, zombie };

struct ProcessName {
    NameRead status = NameRead::ok;
    std::string name;  // set when status == ok; no ".exe" suffix on Windows
};

// Who runs a process, in the form each system compares: the user SID of its
// token on Windows ("S-1-5-21-..."), the real user id in decimal on macOS
// and Linux. A process that may not be looked into is access_denied.
struct ProcessUser {
    NameRead status = NameRead::ok;
    std::string user;  // set when status == ok
};

// When a process started, as the process list records it (/proc/<pid>/stat,
// proc_pidinfo, GetProcessTimes), in the system's own units: only its order
// against other start times on the same machine means anything.
struct ProcessStart {
    NameRead status = NameRead::ok;
    std::uint64_t time = 0;  // set when status == ok
};

// The longest request one copy hands another; longer ones are refused unread.
inline constexpr std::size_t max_copy_request_bytes = 512;
// How long a later copy waits for the running one's answer, and the running
// one for a request's text: a copy that is stuck is left as it is, and the
// later one still ends soon.
inline constexpr std::chrono::milliseconds copy_answer_limit{1000};

// What a running copy of this program made of a later copy's request
// (System::ask_running_copy).
enum class CopyAnswer {
    done,       // it took the request: its window acts on it as soon as it can
    refused,    // it answered, and did not take the request
    no_answer,  // it was reached and said nothing before the deadline
    not_found,  // nothing of that copy listens, or what listens is not it
};

// Which file a process runs, as an identity that two processes share when
// they run the same file under any name, through a symbolic link or a hard
// link: the executable's device and inode on Linux and macOS, its volume
// serial number and file ID on Windows. Only equality means anything.
struct ProcessFile {
    NameRead status = NameRead::ok;
    std::string id;  // set when status == ok
};

class System {
public:
    virtual ~System() = default;

    // "Windows", "Darwin", or the system's own name elsewhere ("Linux").
    virtual std::string system_name() const = 0;
    // Present-but-empty and absent are different answers.
    virtual std::optional<std::string> environment(const std::string& name) const = 0;
    // Production: removes from this process's environment every switch by
    // which the web engine would open a remote inspector, load code into its
    // processes or weaken them (platform/shared/engine_switches.hpp lists
    // them per engine); development keeps them. Called once, before the
    // first window and while no other thread runs.
    virtual void withhold_engine_switches(bool production) = 0;
    // HOME (else the password database) on POSIX; the user profile on Windows.
    virtual std::string home_folder() const = 0;
    // Absolute folder holding the shipped resources: the bundle's Resources
    // folder when packaged on macOS, otherwise the executable's own folder.
    virtual std::string resource_folder() const = 0;
    // Creates `path` with its missing parents; an existing folder is fine.
    virtual void create_folders(const std::string& path) = 0;

    // The processes running at the moment of the call.
    virtual std::vector<ProcessId> process_ids() = 0;
    virtual ProcessName read_process_name(ProcessId pid) = 0;
    virtual ProcessStart read_process_start(ProcessId pid) = 0;
    virtual ProcessUser read_process_user(ProcessId pid) = 0;
    // A process without an executable file (a kernel thread) is vanished.
    virtual ProcessFile read_process_file(ProcessId pid) = 0;
    // This process, as process_ids() lists it.
    virtual ProcessId current_process_id() const = 0;

    // Hands `request` to the window of process `pid`, a running copy of this
    // program (Window::answer_copies), and waits for its answer until
    // `deadline`. Only a copy that the system shows to be this user's, in
    // this session, is reached: a Unix socket in a folder of this user's
    // alone whose peer is `pid` under this user id, or the window of `pid`
    // whose token has this user's SID. Lets that copy take the foreground
    // where the system needs the leave of the process in the foreground.
    virtual CopyAnswer ask_running_copy(ProcessId pid, const std::string& request,
                                        std::chrono::steady_clock::time_point deadline) = 0;

    // The token the desktop gave this start for bringing a window to the
    // front (Linux: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID), or empty.
    virtual std::string start_activation() const { return {}; }

    // Runs `program`, found through the command search path, with exactly
    // `args`, without a shell, sharing our standard streams, and waits for it.
    // Its exit status is ignored; throws when it cannot be started.
    virtual void run_command(const std::string& program, const std::vector<std::string>& args) = 0;

    // Hands an http(s) address to the user's default browser without waiting
    // for it (xdg-open on Linux, NSWorkspace on macOS, ShellExecuteW on
    // Windows). Throws when the browser cannot be started.
    virtual void open_in_browser(const std::string& address) = 0;

    // What a window calls for an address the user's browser should get:
    // open_in_browser, or, once record_browser_launches() was called (a test
    // run), one line on the error stream with the address up to its path,
    // and no browser starts.
    void launch_browser(const std::string& address) {
        if (!record_browser_launches_) return open_in_browser(address);
        // The query and fragment may carry what a test must not print.
        const std::string shown = address.substr(0, address.find_first_of("?#"));
        std::fprintf(stderr, "Browser launch recorded, not run: %s\n", shown.c_str());
    }
    void record_browser_launches() { record_browser_launches_ = true; }

    // Ends every program that run_command or open_in_browser started and
    // that still runs: for the exit that cannot wait for them any longer.
    // Safe from any thread while others wait for those programs.
    virtual void end_started_programs() {}

    // macOS: obtains AppKit's shared application; false when AppKit cannot
    // be loaded. Other systems have nothing to load.
    virtual bool load_app_framework() { return true; }

    // Shows a start-up failure's one-line text to the person as well, where a
    // GUI program's error stream reaches no one (a message box on Windows).
    virtual void show_start_failure(const std::string& /*message*/) {}

private:
    bool record_browser_launches_ = false;
};

// The running system's backend; lives for the whole process.
System& system();

// Replaces the file at `path` with `contents` so that a failure at any point
// leaves the old file exactly as it was: the bytes go to a temporary file in
// the same folder, are flushed to disk, and the temporary file is renamed over
// `path` (replacing it on Windows too). New files are owner-only on POSIX.
// Throws on failure, and then leaves no temporary file behind.
void replace_file(const std::string& path, const std::string& contents);

// Removes what replace_file(path, ...) may have left in path's folder when
// the process was killed mid-write: files whose names match its temporary
// names for `path` exactly, and nothing else. Failures are ignored.
void remove_replace_leftovers(const std::string& path);

// The bytes of the regular file at `path`, read without ever blocking on
// something that is not a regular file. Nothing when nothing is there or it
// cannot be read (a folder, no right to read, gone meanwhile, a read error).
// Throws when `path` names something else (a FIFO, a device, a socket) or a
// file larger than `limit` bytes.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit);

// A regular file opened for reading: its size when it was opened, and its
// bytes in pieces. Reading may wait for the disk, so backends read off the UI
// thread; one reader at a time.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `most` bytes into `into`; 0 at the end. Throws on a read error.
    virtual std::size_t read(char* into, std::size_t most) = 0;
    // Reads go on from `offset`; from size() or beyond they give 0.
    virtual void seek(std::uint64_t offset) = 0;
};

// Opens `path` for reading without ever blocking: what is opened is checked
// to be a regular file, so a FIFO or device that took the file's place is
// refused however late it came. Nothing when there is nothing to open or it
// cannot be opened (a folder, no right to read); throws when `path` names
// something that is not a regular file.
std::unique_ptr<OpenFile> open_regular_file(const std::string& path);

// ---------------------------------------------------------------------------
// The web-view window.

enum class DialogKind { choose_folder, open_file };

struct WindowSettings {
    std::string title;
    // An absolute file path (production: served from its folder at
    // app_origin, the file at the root), or an http(s) address (development).
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool confirm_close = false;
};

struct LoopSettings {
    bool debug = false;         // web developer tools
    bool private_mode = false;  // when off, web data persists under storage_path
    std::string storage_path;
    // Automation builds only: a WebDriver drives the window. WebKitGTK
    // answers its session with this program's name and version ("0.1.0")
    // and hands it the window's web view; WebView2 opens the DevTools port.
    bool automation = false;
    std::string program_name;
    std::string program_version;
    int remote_debugging_port = 0;
};

// In production every backend serves the page folder at this origin, the
// folder's index.html at its root: the scheme is registered as secure (a
// secure context) with CORS, and page code gets no file access.
inline constexpr const char* app_scheme = "tivax";
inline constexpr const char* app_host = "app";
inline constexpr const char* app_origin = "tivax://app";

// The most text one page call may hold; the bridge refuses a longer call.
// Any frame can post to a backend's message handler, so a backend refuses a
// message longer than max_message_bytes (a call and its framing) before it
// copies it.
inline constexpr std::size_t max_call_bytes = 4u << 20;
inline constexpr std::size_t max_message_bytes = max_call_bytes + 64;
inline constexpr const char* call_too_large_message = "The call is too large: at most 4 MiB";

// Who sent a bridge call, as the web-view itself reports it: page code
// cannot forge these values.
struct Caller {
    std::string href;
    std::string origin;  // "scheme://host[:port]"
    bool top_frame = false;
};

// The answer to a request for the app origin. Backends send `headers` as
// they are: one table in the core makes them for every backend.
struct PageResponse {
    int status = 404;                      // 200, or 404 with an empty body
    std::vector<std::pair<std::string, std::string>> headers;
    std::unique_ptr<OpenFile> body;        // set when status == 200; read it off the UI thread
};

// What a backend knows of a request for the app origin.
struct PageRequest {
    std::string path;       // as the web-view gives it: percent-encoded, no query or fragment
    bool document = false;  // the web-view's own request for a frame's page (a navigation or reload)
};

// What a top-frame navigation, a link with a target or window.open should do.
enum class Navigation {
    stay,             // load it in the window
    open_in_browser,  // cancel it here and hand it to System::open_in_browser
    refuse,           // cancel it
    not_a_page,       // a file of the app that is not a page (a script, JSON): cancel it, and say so
};

// What the window needs from the bridge. The backend moves text only: it
// installs page_script(send) in every frame before page scripts run, where
// `send` is the backend's JS function expression (text, exact) => Promise
// that resolves with the result's value and rejects with an Error (`exact`:
// the value is one the page stored, and must come back exactly as JSON.parse
// makes it from the result's text); and it hands
// each message the page sends to handle() with a callback that settles the
// page's Promise. `settle` must be called exactly once, on the UI thread.
struct Outcome {
    bool ok = false;
    std::string value;  // ok: the result as JSON text; otherwise the error message
};
using Settle = std::function<void(Outcome)>;

class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    virtual std::string page_script(const std::string& send_function) const = 0;
    virtual void handle(const std::string& message, const Caller& caller, Settle settle) = 0;

    // Production: the response for a request for a tivax://app URL. Never
    // throws; a read error is reported on the error stream.
    virtual PageResponse serve_page(const PageRequest& request) = 0;

    // Where a navigation of the top frame to `url`, or a new window for it,
    // may go. Frames below the top are not asked.
    virtual Navigation navigation(const std::string& url) const = 0;

    // True while a token store or delete is queued or running: ending the
    // session now would lose it (Windows blocks log-off only then).
    virtual bool has_unsaved_work() const = 0;

    // The shutdown sequence, the same for every way the program is asked to
    // end: refuses later calls, drops queued reads and stores that a later
    // queued store or delete replaces, and finishes the rest. Blocking and
    // idempotent; a second call waits for the first. Returns the moment by
    // which the whole ending, Window::end_web_session included, must be
    // done. Backends call it, then end_web_session, from the UI thread when
    // the end of the session cannot wait for run() to return.
    virtual std::chrono::steady_clock::time_point shut_down() = 0;
};

class Window {
public:
    virtual ~Window() = default;

    // Shows the window and processes events until it is closed. Every way
    // the program is asked to end (the close button, SIGTERM/SIGINT/SIGHUP,
    // Quit, log-off) closes the window through the same path, so run()
    // returns and the launcher's shutdown sequence runs.
    virtual void run(const LoopSettings& settings) = 0;

    // Once run() has returned: ends the web view and the session that keeps
    // the page's web data, as the toolkit documents it, and waits until the
    // processes that write that data have finished, at most until
    // `deadline`. False when they had not finished by then.
    virtual bool end_web_session(std::chrono::steady_clock::time_point deadline) = 0;

    // A modal dialog owned by the window, single selection, no filter and no
    // start folder. UI thread only. Returns the chosen paths, or nothing when
    // the user cancels. Throws when another dialog is already open.
    virtual std::optional<std::vector<std::string>> open_dialog(DialogKind kind) = 0;

    // Runs `task` on the UI thread soon; callable from any thread, also while
    // a dialog is open. Tasks posted after the window closed are dropped.
    virtual void post(std::function<void()> task) = 0;

    // Called before run(): while the window is shown, each request that a
    // later copy of this user sends (System::ask_running_copy) is handed to
    // `answer` on the UI thread, and whether it took the request goes back.
    // A request that cannot be taken in (no folder of this user's alone for
    // it) is said once on the error stream; the window runs all the same.
    virtual void answer_copies(std::function<bool(const std::string& request)> answer) = 0;

    // UI thread only. Restores the window if minimised, raises it and gives
    // it the keyboard focus as far as the system lets this program.
    // `activation` is the token of the start that asked for it, or empty.
    // False when the window is closing and stays as it is.
    virtual bool bring_to_front(const std::string& activation) = 0;
};

// `host` must outlive the window.
std::unique_ptr<Window> create_window(const WindowSettings& settings, BridgeHost& host);

}  // namespace tivax::platform
