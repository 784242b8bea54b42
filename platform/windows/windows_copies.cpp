#include "windows_copies.hpp"

#include <cwchar>
#include <stdexcept>

#include "windows_users.hpp"

namespace tivax::platform::windows_copies {
namespace {

struct Search {
    DWORD pid = 0;
    HWND found = nullptr;
};

// EnumWindows sees only the top-level windows of this desktop, so a copy in
// another session is never found.
BOOL CALLBACK match_window(HWND hwnd, LPARAM data) {
    auto& search = *reinterpret_cast<Search*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner != search.pid) return TRUE;
    wchar_t name[64];
    if (GetClassNameW(hwnd, name, 64) > 0 && std::wcscmp(name, main_window_class) == 0) {
        search.found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Whether process `pid` runs in this session under this user's SID; one
// that may not be looked into is another user's.
bool same_user_and_session(DWORD pid) {
    DWORD own_session = 0;
    DWORD its_session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session) || !ProcessIdToSessionId(pid, &its_session) ||
        own_session != its_session) {
        return false;
    }
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    const auto theirs = windows_users::token_user(process);
    CloseHandle(process);
    const auto own = windows_users::token_user(GetCurrentProcess());
    return theirs.error == ERROR_SUCCESS && own.error == ERROR_SUCCESS && theirs.sid == own.sid;
}

}  // namespace

CopyAnswer ask_running_copy(ProcessId pid, const std::string& request, std::chrono::steady_clock::time_point deadline) {
    if (request.size() > max_copy_request_bytes) throw std::invalid_argument("The request for the other copy is too long");
    Search search{static_cast<DWORD>(pid), nullptr};
    if (static_cast<ProcessId>(search.pid) != pid) return CopyAnswer::not_found;
    EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr || !same_user_and_session(search.pid)) return CopyAnswer::not_found;

    // This start is the one the user just made, so it may take the
    // foreground; it hands that leave on to the running copy, which then
    // calls SetForegroundWindow itself. Failing here (this start is not in
    // the foreground) only means the window may flash instead.
    AllowSetForegroundWindow(search.pid);

    COPYDATASTRUCT data{};
    data.dwData = request_tag;
    data.cbData = static_cast<DWORD>(request.size());
    data.lpData = const_cast<char*>(request.data());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return CopyAnswer::no_answer;
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(search.found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                            SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, static_cast<UINT>(left), &result) == 0) {
        return IsWindow(search.found) ? CopyAnswer::no_answer : CopyAnswer::not_found;
    }
    return static_cast<LRESULT>(result) == request_done ? CopyAnswer::done : CopyAnswer::refused;
}

}  // namespace tivax::platform::windows_copies
