// Windows tests: a program of ours started with no arguments, as a user
// would start it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace tivax::testing {

// The started process's handle, for the caller to close; nullptr when it
// could not be started.
inline HANDLE start_program(const std::filesystem::path& program) {
    std::wstring line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = static_cast<DWORD>(sizeof startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

}  // namespace tivax::testing
