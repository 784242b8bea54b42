// System facts, the process list and commands on Windows, the WebView2
// loader's switches removed from the environment in production, and the
// request to a running copy's window (windows_copies.hpp).
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine_switches.hpp"
#include "platform.hpp"
#include "windows_copies.hpp"
#include "windows_text.hpp"
#include "windows_users.hpp"

namespace tivax::platform {
namespace {

using windows_text::Conversion;
using windows_text::system_message;
using windows_text::utf8;
using windows_text::wide;

void open_with_shell(const std::wstring& address) {
    // ShellExecuteW answers a value above 32 on success.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        throw std::runtime_error("Cannot open " + utf8(address, Conversion::lenient) +
                                 " in the browser: " + system_message(static_cast<DWORD>(result)));
    }
}

// A console, a file or a pipe; not a missing stream or the NUL device (a
// character device without a console mode).
bool error_stream_is_read() {
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return false;
    switch (GetFileType(stream)) {
        case FILE_TYPE_DISK:
        case FILE_TYPE_PIPE:
            return true;
        case FILE_TYPE_CHAR: {
            DWORD mode = 0;
            return GetConsoleMode(stream, &mode) != 0;
        }
        default:
            return false;
    }
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The process list reports image names ("tivax.exe"); the guard compares
// the bare program name.
std::string without_exe(std::wstring name) {
    if (name.size() >= 4 && CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL) {
        name.resize(name.size() - 4);
    }
    return utf8(name, Conversion::lenient);
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged: backslashes count only before a quote.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring find_program(const std::string& program) {
    const std::wstring name = wide(program);
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) {
            throw std::runtime_error("Cannot start the command '" + program +
                                     "': it is not on the command search path (" + system_message(GetLastError()) + ")");
        }
        if (length < found.size()) {
            found.resize(length);
            return found;
        }
        found.resize(length);  // the size needed, terminator included
    }
}

class WindowsSystem final : public System {
public:
    std::string system_name() const override { return "Windows"; }

    std::optional<std::string> environment(const std::string& name) const override {
        const std::wstring key = wide(name);
        std::wstring value(128, L'\0');
        for (;;) {
            // An empty variable also answers 0, without touching the error code.
            SetLastError(ERROR_SUCCESS);
            const DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
            if (length == 0) {
                const DWORD error = GetLastError();
                if (error == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
                if (error == ERROR_SUCCESS) return std::string();
                throw std::runtime_error("Cannot read the environment variable " + name + ": " + system_message(error));
            }
            if (length < value.size()) {
                value.resize(length);
                return utf8(value);
            }
            value.resize(length);  // the size needed, terminator included
        }
    }

    // Through the C runtime, whose copy of the environment a loader linked
    // into the program may read, and then in the process's own block, which
    // the WebView2 loader and the browser processes it starts read.
    void withhold_engine_switches(bool production) override {
        for (const auto& entry : engine_switches::withheld(engine_switches::Engine::webview2, production)) {
            if (entry.prefix) throw std::logic_error("A WebView2 switch is a whole variable name");
            const std::wstring name = wide(std::string(entry.name));
            _wputenv_s(name.c_str(), L"");
            if (SetEnvironmentVariableW(name.c_str(), nullptr)) continue;
            const DWORD error = GetLastError();
            if (error != ERROR_ENVVAR_NOT_FOUND) {
                throw std::runtime_error("Cannot remove " + std::string(entry.name) + " from the environment: " +
                                         system_message(error));
            }
        }
    }

    std::string home_folder() const override {
        PWSTR path = nullptr;
        const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path);
        const std::wstring profile = SUCCEEDED(result) && path != nullptr ? std::wstring(path) : std::wstring();
        CoTaskMemFree(path);  // owed whether or not the call succeeded
        if (!profile.empty()) return utf8(profile);
        if (auto variable = environment("USERPROFILE"); variable && !variable->empty()) return *variable;
        throw std::runtime_error("Cannot find the user's profile folder: " + system_message(static_cast<DWORD>(result)));
    }

    std::string resource_folder() const override {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (length == 0) {
                throw std::runtime_error("Cannot find the program's own location: " + system_message(GetLastError()));
            }
            // A full buffer means the path was cut short.
            if (length < path.size()) {
                path.resize(length);
                break;
            }
            path.resize(path.size() * 2);
        }
        return utf8(std::filesystem::path(path).parent_path().wstring());
    }

    void create_folders(const std::string& path) override {
        const std::filesystem::path folder(wide(path));
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (!error) {
            const bool is_folder = std::filesystem::is_directory(folder, error);
            if (!error && !is_folder) error = std::make_error_code(std::errc::not_a_directory);
        }
        if (error) throw std::runtime_error("Cannot create the folder " + path + ": " + error.message());
    }

    // Toolhelp hands out every name with the snapshot, without opening any
    // process, so a name read can only find its process gone from the list.
    std::vector<ProcessId> process_ids() override {
        Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (snapshot.get() == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("Cannot list the running processes: " + system_message(GetLastError()));
        }
        names_.clear();
        std::vector<ProcessId> ids;
        PROCESSENTRY32W entry{};
        entry.dwSize = static_cast<DWORD>(sizeof entry);
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
            ids.push_back(entry.th32ProcessID);
            names_[entry.th32ProcessID] = without_exe(entry.szExeFile);
        }
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) {
            throw std::runtime_error("Cannot list the running processes: " + system_message(error));
        }
        return ids;
    }

    ProcessName read_process_name(ProcessId pid) override {
        auto found = names_.find(pid);
        if (found == names_.end()) return {NameRead::vanished, {}};
        return {NameRead::ok, found->second};
    }

    // The creation time, in 100 ns steps since 1601.
    ProcessStart read_process_start(ProcessId pid) override {
        const auto [status, process] = open_running(pid);
        if (status != NameRead::ok) return {status, 0};
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
            throw std::runtime_error("Cannot read when process " + std::to_string(pid) +
                                     " started: " + system_message(GetLastError()));
        }
        return {NameRead::ok, (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime};
    }

    // The user SID of the process's token. Another user's process may not
    // be looked into: access_denied, whether the process or its token refused.
    ProcessUser read_process_user(ProcessId pid) override {
        const auto [status, process] = open_running(pid);
        if (status != NameRead::ok) return {status, {}};
        auto token = windows_users::token_user(process.get());
        if (token.error == ERROR_SUCCESS) return {NameRead::ok, std::move(token.sid)};
        if (token.error == ERROR_ACCESS_DENIED) return {NameRead::access_denied, {}};
        throw std::runtime_error("Cannot read which user runs process " + std::to_string(pid) + ": " +
                                 system_message(token.error));
    }

    // The image's path, opened without any access (and sharing everything,
    // so no running program is held up), for its volume and file ID, which
    // every name and hard link of the file shares.
    ProcessFile read_process_file(ProcessId pid) override {
        const auto [status, process] = open_running(pid);
        if (status != NameRead::ok) return {status, {}};
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            DWORD length = static_cast<DWORD>(path.size());
            if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) {
                path.resize(length);
                break;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED) return {NameRead::access_denied, {}};
            if (error != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) {
                throw std::runtime_error("Cannot read which file process " + std::to_string(pid) +
                                         " runs: " + system_message(error));
            }
            path.resize(path.size() * 2);
        }
        Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // Deleted or moved since it started: not this program's file now.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {NameRead::vanished, {}};
            if (error == ERROR_ACCESS_DENIED) return {NameRead::access_denied, {}};
            throw std::runtime_error("Cannot open the executable of process " + std::to_string(pid) + ": " +
                                     system_message(error));
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file.get(), &info)) {
            throw std::runtime_error("Cannot read the file ID of process " + std::to_string(pid) +
                                     "'s executable: " + system_message(GetLastError()));
        }
        const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        return {NameRead::ok, std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index)};
    }

    ProcessId current_process_id() const override { return GetCurrentProcessId(); }

    CopyAnswer ask_running_copy(ProcessId pid, const std::string& request,
                                std::chrono::steady_clock::time_point deadline) override {
        return windows_copies::ask_running_copy(pid, request, deadline);
    }

    void run_command(const std::string& program, const std::vector<std::string>& args) override {
        const std::wstring path = find_program(program);
        std::wstring line = L"\"" + path + L"\"";
        for (const auto& arg : args) {
            line += L' ';
            append_argument(line, wide(arg));
        }

        STARTUPINFOW startup{};
        startup.cb = static_cast<DWORD>(sizeof startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        // No shell: the program runs directly, with our standard streams.
        if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            throw std::runtime_error("Cannot start the command '" + program + "': " + system_message(GetLastError()));
        }
        CloseHandle(process.hThread);
        Handle child(process.hProcess);
        {
            std::lock_guard lock(started_mutex_);
            started_.push_back(child.get());
        }
        const DWORD waited = WaitForSingleObject(child.get(), INFINITE);
        const DWORD error = GetLastError();
        {
            // Forgotten before the handle closes, so end_started_programs()
            // never uses a closed handle.
            std::lock_guard lock(started_mutex_);
            started_.erase(std::find(started_.begin(), started_.end(), child.get()));
        }
        if (waited != WAIT_OBJECT_0) {
            throw std::runtime_error("Lost track of the command '" + program + "': " + system_message(error));
        }
    }

    void end_started_programs() override {
        std::lock_guard lock(started_mutex_);
        for (HANDLE child : started_) TerminateProcess(child, 1);
    }

    void open_in_browser(const std::string& address) override {
        if (!address.starts_with("http://") && !address.starts_with("https://")) {
            throw std::runtime_error("Only http and https addresses open in the browser");
        }
        open_with_shell(wide(address));
    }

    // A program started from Explorer or a shortcut has no error stream, so
    // the line written there also goes in a message box; a missing WebView2
    // Runtime comes with the way to get it. Started with its error stream
    // on a console, a file or a pipe (a script, a test, CI), someone reads
    // the line and no box waits for a click that never comes.
    void show_start_failure(const std::string& message) override {
        if (error_stream_is_read()) return;
        const std::wstring text = wide(message, Conversion::lenient);
        if (!message.starts_with(windows_text::webview2_runtime_missing)) {
            MessageBoxW(nullptr, text.c_str(), L"Tivax", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
            return;
        }
        const std::wstring offer =
            text + L"\n\nTivax needs the Microsoft Edge WebView2 Runtime. Open its download page in your browser now?";
        if (MessageBoxW(nullptr, offer.c_str(), L"Tivax", MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND) == IDYES) {
            try {
                open_with_shell(windows_text::webview2_download_page);
            } catch (const std::exception&) {
                // Already failing to start; the box said what is missing.
            }
        }
    }

private:
    // `pid` opened for queries, while it runs: an ended process that someone's
    // handle still keeps is vanished, as one that is gone; a protected
    // process or another user's may refuse to be opened.
    static std::pair<NameRead, Handle> open_running(ProcessId pid) {
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
        if (process.get() == nullptr) {
            const DWORD error = GetLastError();
            if (error == ERROR_INVALID_PARAMETER) return {NameRead::vanished, Handle(nullptr)};  // no such process
            if (error == ERROR_ACCESS_DENIED) return {NameRead::access_denied, Handle(nullptr)};
            throw std::runtime_error("Cannot open process " + std::to_string(pid) + ": " + system_message(error));
        }
        DWORD exit_code = 0;
        if (!GetExitCodeProcess(process.get(), &exit_code)) {
            throw std::runtime_error("Cannot read whether process " + std::to_string(pid) +
                                     " runs: " + system_message(GetLastError()));
        }
        if (exit_code != STILL_ACTIVE) return {NameRead::vanished, Handle(nullptr)};
        return {NameRead::ok, std::move(process)};
    }

    // Names from the latest snapshot, read by read_process_name().
    std::unordered_map<ProcessId, std::string> names_;
    // Commands that run_command waits for.
    std::mutex started_mutex_;
    std::vector<HANDLE> started_;
};

}  // namespace

System& system() {
    static WindowsSystem instance;
    return instance;
}

}  // namespace tivax::platform
