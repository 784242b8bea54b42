// Requests between copies of this program on Windows: a later copy finds
// the running copy's main window by its class and process, checks that the
// process is this user's in this session, lets it take the foreground and
// sends it the request as WM_COPYDATA; the window's answer is the message's
// result.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform.hpp"

namespace tivax::platform::windows_copies {

// The main window's class, which a later copy looks for.
inline constexpr wchar_t main_window_class[] = L"TivaxMainWindow";

// WM_COPYDATA's dwData for a request, and the result of one taken. Any
// other result (DefWindowProc's 0 among them) is a refusal.
inline constexpr ULONG_PTR request_tag = 0x54495658;  // "TIVX"
inline constexpr LRESULT request_done = 0x5449;

// The request text that WM_COPYDATA's `lparam` carries, or nothing when it
// is not one (another tag, longer than max_copy_request_bytes).
inline std::optional<std::string> request_of(LPARAM lparam) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (data == nullptr || data->dwData != request_tag || data->cbData > max_copy_request_bytes ||
        (data->cbData > 0 && data->lpData == nullptr)) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(data->lpData), data->cbData);
}

// The asking side of System::ask_running_copy.
CopyAnswer ask_running_copy(ProcessId pid, const std::string& request, std::chrono::steady_clock::time_point deadline);

}  // namespace tivax::platform::windows_copies
