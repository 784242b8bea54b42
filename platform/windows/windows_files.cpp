// Durable, atomic file replacement and careful reads on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform.hpp"

namespace tivax::platform {
namespace {

// Converts `length` UTF-16 units to UTF-8 with two calls, the first only measuring the size; a
// failed measure gives an empty string, which system_message then replaces with its numbered
// fallback.
std::string narrow(const wchar_t* text, int length) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// Asks the system for the text of `error`. FormatMessageW allocates the buffer, and it is freed
// here with LocalFree whether or not any text came back.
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
    // An unknown code or a failed conversion still gives readable text: "system error " followed
    // by the decimal code.
    if (message.empty()) message = "system error " + std::to_string(error);
    return message;
}

// Every write failure ends here as one runtime_error naming the path, the step that failed and the
// system's text for `error`.
[[noreturn]] void fail(const std::string& path, const char* step, DWORD error) {
    throw std::runtime_error("Cannot write " + path + " (" + step + "): " + system_message(error));
}

// Nothing when `path` is not UTF-8.
std::optional<std::wstring> try_widen(const std::string& path) {
    // An empty path widens to an empty string rather than to nothing, so callers check for
    // emptiness themselves.
    if (path.empty()) return std::wstring();
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail the measuring call instead of being replaced,
    // so such a path yields nothing.
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), out.data(), size);
    return out;
}

std::wstring widen(const std::string& path) {
    auto wide = try_widen(path);
    // GetLastError is read straight after the failed conversion, before any other call can change
    // it.
    if (!wide) fail(path, "the path is not UTF-8", GetLastError());
    return std::move(*wide);
}

constexpr std::wstring_view temporary_suffix = L".tmp-";
// The appended number never exceeds 20 decimal digits, and is_temporary_name_for accepts no more
// than that.
constexpr std::size_t max_unique_digits = 20;  // a 64-bit number in decimal

// A name beside the target that no other writer uses at the same moment:
// "<name>.tmp-" and a decimal number.
std::wstring temporary_name(const std::wstring& target, unsigned attempt) {
    // Mixes the process id (high bits), the tick count, a process-wide counter shifted by 16 and
    // the attempt number. The interlocked counter keeps two threads of one process apart within
    // the same tick, and the attempt changes the number on each retry after ERROR_FILE_EXISTS.
    static LONG counter = 0;
    std::uint64_t unique = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64() ^
                           (static_cast<std::uint64_t>(InterlockedIncrement(&counter)) << 16) ^ attempt;
    return target + std::wstring(temporary_suffix) + std::to_wstring(unique);
}

// True when `candidate` is `name`, then ".tmp-", then 1 to 20 digits. For example, with the name
// "a.json", "A.JSON.tmp-123" matches, while "a.json.tmp-" (no digits) and "a.json.tmp-12x" do not.
bool is_temporary_name_for(std::wstring_view candidate, std::wstring_view name) {
    std::size_t prefix = name.size() + temporary_suffix.size();
    if (candidate.size() <= prefix || candidate.size() > prefix + max_unique_digits) return false;
    // Windows compares names without regard to case; the suffix is ours.
    if (CompareStringOrdinal(candidate.data(), static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                             TRUE) != CSTR_EQUAL)
        return false;
    if (candidate.substr(name.size(), temporary_suffix.size()) != temporary_suffix) return false;
    for (wchar_t c : candidate.substr(prefix))
        if (c < L'0' || c > L'9') return false;
    return true;
}

// The index just after the last backslash or slash, or 0 when there is none. The folder part keeps
// its separator, so folder plus name rebuilds the path.
std::size_t name_start(const std::wstring& path) {
    auto separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? 0 : separator + 1;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw std::runtime_error("Refusing to read " + path + ": " + why);
}

// Closes the handle on scope exit unless it was reset to INVALID_HANDLE_VALUE, which is how a
// function hands the handle on to its caller.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// The regular file at `path`, opened for reading, or INVALID_HANDLE_VALUE
// when there is nothing to open (a folder among them). Opening a pipe or a
// device never waits: it is refused as what it is.
HANDLE open_disk_file(const std::string& path) {
    // A non-UTF-8 or empty path counts as nothing to open, not as an error.
    auto wide = try_widen(path);
    if (!wide || wide->empty()) return INVALID_HANDLE_VALUE;
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open, which is an
    // unreadable path like any other.
    HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A named pipe with no free instance fails to open with ERROR_PIPE_BUSY; it is refused with an
    // exception rather than reported as missing.
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_PIPE_BUSY) refuse(path, "it is a pipe, not a regular file.");
        return INVALID_HANDLE_VALUE;
    }
    // From here on, each refuse() throws while on_refusal still owns the handle, so the handle is
    // closed as the exception leaves.
    HandleCloser on_refusal{file};
    // refuse is [[noreturn]], so the pipe, device and default cases need no break.
    switch (GetFileType(file)) {
        case FILE_TYPE_DISK: break;
        case FILE_TYPE_PIPE: refuse(path, "it is a pipe, not a regular file.");
        case FILE_TYPE_CHAR: refuse(path, "it is a device, not a regular file.");
        default: refuse(path, "it is not a regular file.");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // A folder, or a file whose information cannot be read, returns INVALID_HANDLE_VALUE;
    // on_refusal still owns the handle and closes it on return.
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return INVALID_HANDLE_VALUE;
    }
    // Disarms the closer, so the caller now owns the handle.
    on_refusal.handle = INVALID_HANDLE_VALUE;
    return file;
}

// Reads a file opened by open_regular_file, never past the size measured at opening. done_ tracks
// the position, so read and seek agree without asking the system.
class WindowsOpenFile final : public OpenFile {
public:
    WindowsOpenFile(std::string path, HANDLE file, std::uint64_t size) : path_(std::move(path)), file_(file), size_(size) {}
    ~WindowsOpenFile() override { CloseHandle(file_); }
    WindowsOpenFile(const WindowsOpenFile&) = delete;
    WindowsOpenFile& operator=(const WindowsOpenFile&) = delete;

    std::uint64_t size() const override { return size_; }

    // A file that grows meanwhile still gives the length it had.
    std::size_t read(char* into, std::size_t most) override {
        const std::uint64_t left = done_ < size_ ? size_ - done_ : 0;
        // Caps one read at 2^30 bytes so the count fits a DWORD. For example, with size 10, done_
        // 8 and most 100, at most 2 bytes are read.
        const auto wanted = static_cast<DWORD>(std::min<std::uint64_t>({most, left, 1u << 30}));
        if (wanted == 0) return 0;
        DWORD got = 0;
        if (!ReadFile(file_, into, wanted, &got, nullptr)) {
            throw std::runtime_error("Cannot read " + path_ + ": " + system_message(GetLastError()));
        }
        done_ += got;
        return got;
    }

    // An offset at or past the size only moves done_, so later reads return 0 without touching the
    // file pointer.
    void seek(std::uint64_t offset) override {
        if (offset >= size_) {
            done_ = offset;  // nothing is read from there on
            return;
        }
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) {
            throw std::runtime_error("Cannot read " + path_ + ": " + system_message(GetLastError()));
        }
        done_ = offset;
    }

private:
    std::string path_;
    HANDLE file_;
    std::uint64_t size_;
    std::uint64_t done_ = 0;
};

}  // namespace

// Returns null when open_disk_file finds nothing or the size cannot be read; its refusals of pipes
// and devices still throw.
std::unique_ptr<OpenFile> open_regular_file(const std::string& path) {
    HANDLE file = open_disk_file(path);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        // Closed here, since no WindowsOpenFile has taken ownership yet.
        CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<WindowsOpenFile>(path, file, static_cast<std::uint64_t>(size.QuadPart));
}

// Writes a fresh temporary file beside the target, flushes it, closes it and renames it over the
// target, so the target holds either the old contents or the new contents whole. On failure the
// temporary file is deleted and the exception names the step.
void replace_file(const std::string& path, const std::string& contents) {
    std::wstring target = widen(path);
    // An empty path widens without error, so it is refused here.
    if (target.empty()) fail(path, "the path names no file", ERROR_INVALID_NAME);

    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Up to 16 names are tried. Only ERROR_FILE_EXISTS, which CREATE_NEW gives for a taken name,
    // leads to another try.
    for (unsigned attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporary_name(target, attempt);
        // Share mode 0 keeps any other handle from opening the temporary file while it is written.
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) fail(path, "creating a temporary file", GetLastError());

    // The error is read first, since CloseHandle and DeleteFileW can change it.
    auto abandon = [&](const char* step) {
        DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(temporary.c_str());
        fail(path, step, error);
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        // Writes in chunks of at most 2^30 bytes so each length fits WriteFile's DWORD.
        DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr)) abandon("writing");
        // A write that succeeds with 0 bytes would loop forever, so it is turned into a failure.
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            abandon("writing");
        }
        data += written;
        left -= written;
    }
    // The data must reach the disk before the rename, or a crash could leave the target naming a
    // partial file.
    if (!FlushFileBuffers(file)) abandon("flushing to disk");
    BOOL closed = CloseHandle(file);
    // Cleared before the check, so abandon does not close the handle a second time.
    file = INVALID_HANDLE_VALUE;
    if (!closed) abandon("closing");
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        abandon("renaming over the old file");
}

// Deletes temporary files that an interrupted replace_file left beside `path`. Every failure is
// ignored, including a path that is not UTF-8 and deletions that fail.
void remove_replace_leftovers(const std::string& path) {
    auto target = try_widen(path);
    if (!target || target->empty()) return;
    std::size_t start = name_start(*target);
    std::wstring folder = target->substr(0, start);
    std::wstring name = target->substr(start);
    // A path ending in a separator names no file.
    if (name.empty()) return;

    WIN32_FIND_DATAW found{};
    // The pattern also matches short 8.3 names, so each long name is checked.
    HANDLE search = FindFirstFileExW((*target + std::wstring(temporary_suffix) + L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        // Skips folders and reparse points, so only plain files are deleted.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!is_temporary_name_for(found.cFileName, name)) continue;
        (void)DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Returns nothing for a missing or unreadable file, and throws when the file is over `limit` at
// opening or grows past it while being read.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
    HANDLE file = open_disk_file(path);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    HandleCloser closer{file};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return std::nullopt;
    const std::string too_large = "it is larger than " + std::to_string(limit) + " bytes.";
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > limit) refuse(path, too_large);

    // The file may grow while it is read: never take more than limit + 1.
    std::string bytes;
    // Reserves the measured size, already known to be at most `limit`.
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        bytes.append(chunk, got);
        // Checked after each chunk of up to 64 KiB, so a file that grew past `limit` after its
        // size was measured is still refused.
        if (bytes.size() > limit) refuse(path, too_large);
    }
    return bytes;
}

}  // namespace tivax::platform
