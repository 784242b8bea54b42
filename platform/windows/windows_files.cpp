// Durable, atomic file replacement on Windows.
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform.hpp"

namespace tivax::platform {
namespace {

std::string narrow(const wchar_t* text, int length) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD error) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (length > 0 && buffer != nullptr) {
        while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ')) --length;
        message = narrow(buffer, static_cast<int>(length));
    }
    if (buffer != nullptr) LocalFree(buffer);
    if (message.empty()) message = "system error " + std::to_string(error);
    return message;
}

[[noreturn]] void fail(const std::string& path, const char* step, DWORD error) {
    throw std::runtime_error("Cannot write " + path + " (" + step + "): " + system_message(error));
}

std::wstring widen(const std::string& path) {
    if (path.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (size <= 0) fail(path, "the path is not UTF-8", GetLastError());
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), out.data(), size);
    return out;
}

// A name beside the target that no other writer uses at the same moment.
std::wstring temporary_name(const std::wstring& target, unsigned attempt) {
    static LONG counter = 0;
    std::uint64_t unique = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64() ^
                           (static_cast<std::uint64_t>(InterlockedIncrement(&counter)) << 16) ^ attempt;
    return target + L".tmp-" + std::to_wstring(unique);
}

}  // namespace

void replace_file(const std::string& path, const std::string& contents) {
    std::wstring target = widen(path);
    if (target.empty()) fail(path, "the path names no file", ERROR_INVALID_NAME);

    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporary_name(target, attempt);
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) fail(path, "creating a temporary file", GetLastError());

    auto abandon = [&](const char* step) {
        DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(temporary.c_str());
        fail(path, step, error);
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr)) abandon("writing");
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            abandon("writing");
        }
        data += written;
        left -= written;
    }
    if (!FlushFileBuffers(file)) abandon("flushing to disk");
    BOOL closed = CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!closed) abandon("closing");
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        abandon("renaming over the old file");
}

}  // namespace tivax::platform
