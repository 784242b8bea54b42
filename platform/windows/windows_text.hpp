// UTF-8 <-> UTF-16 for Win32 calls, and readable system error messages.
#pragma once

#include <windows.h>

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tivax::platform::windows_text {

// Strict conversions throw on malformed text; lenient ones put U+FFFD in its
// place, for text that is only shown or compared.
enum class Conversion { strict, lenient };

inline int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("Text too long for a Windows call");
    return static_cast<int>(size);
}

inline std::wstring wide(std::string_view text, Conversion conversion = Conversion::strict) {
    if (text.empty()) return {};
    const DWORD flags = conversion == Conversion::strict ? MB_ERR_INVALID_CHARS : 0;
    const int length = checked_length(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
    if (size <= 0) throw std::runtime_error("Text handed to Windows is not valid UTF-8");
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, text.data(), length, result.data(), size);
    return result;
}

inline std::string utf8(std::wstring_view text, Conversion conversion = Conversion::strict) {
    if (text.empty()) return {};
    const DWORD flags = conversion == Conversion::strict ? WC_ERR_INVALID_CHARS : 0;
    const int length = checked_length(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) throw std::runtime_error("Text from Windows is not valid UTF-16");
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), length, result.data(), size, nullptr, nullptr);
    return result;
}

// Case folding for the ASCII parts of addresses (schemes and host names).
inline std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Also takes an HRESULT: FormatMessage knows those derived from Win32 codes.
inline std::string system_message(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
    if (text.empty()) return std::string("system error ") + code;
    return utf8(text, Conversion::lenient) + " (" + code + ")";
}

// The start of the window's failure text when no WebView2 Runtime is
// installed; the start-up failure box then offers the download page.
inline constexpr std::string_view webview2_runtime_missing = "The WebView2 Runtime is not installed";
inline constexpr const wchar_t* webview2_download_page = L"https://developer.microsoft.com/microsoft-edge/webview2/#download-section";

}  // namespace tivax::platform::windows_text
