// Which user runs a process: the user SID of its token, as text.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "windows_text.hpp"

namespace tivax::platform::windows_users {

struct TokenSid {
    DWORD error = ERROR_SUCCESS;  // of the call that failed; the SID is empty then
    std::string sid;              // "S-1-5-21-..."
};

// `process` needs PROCESS_QUERY_LIMITED_INFORMATION. A token that may not be
// queried (another user's) answers ERROR_ACCESS_DENIED.
inline TokenSid token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {GetLastError(), {}};
    TokenSid result;
    DWORD size = 0;
    GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    LPWSTR text = nullptr;
    if (size > 0 && GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        result.sid = windows_text::utf8(text, windows_text::Conversion::lenient);
        LocalFree(text);
    } else {
        result.error = GetLastError();
    }
    CloseHandle(token);
    return result;
}

}  // namespace tivax::platform::windows_users
