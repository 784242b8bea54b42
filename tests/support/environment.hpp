// Sets an environment variable of this test process for one scope, where the
// system's own calls read it (GetEnvironmentVariableW on Windows, getenv
// elsewhere). Under Wine a variable given from outside may be replaced by
// Wine's own (APPDATA), so tests set what they need from inside.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tivax::testing {

// The separator between folders in PATH.
#ifdef _WIN32
inline constexpr char path_list_separator = ';';
#else
inline constexpr char path_list_separator = ':';
#endif

#ifdef _WIN32
inline std::wstring wide_text(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                         static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    return out;
}
#endif

inline std::optional<std::string> variable(const std::string& name) {
#ifdef _WIN32
    const std::wstring key = wide_text(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(key.c_str(), value.data(), size));
    const int length = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), length, nullptr, nullptr);
    return out;
#else
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

inline void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const auto wide = wide_text;
    // The C runtime keeps its own copy for getenv ("NAME=" removes it). It
    // passes the text on to the system in the ANSI code page, so the UTF-16
    // value is set after it.
    std::string entry = name + "=" + value.value_or("");
    _putenv(entry.c_str());
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), saved_(variable(name_)) {
        set_variable(name_, value);
    }
    ~ScopedVariable() { set_variable(name_, saved_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tivax::testing
