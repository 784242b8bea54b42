// Durable, atomic file replacement and careful reads on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace tivax::platform {
namespace {

[[noreturn]] void fail(const std::string& path, const char* step, int error) {
    throw std::runtime_error("Cannot write " + path + " (" + step + "): " + std::strerror(error));
}

std::string parent_folder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const std::string& contents) {
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// fsync on Apple systems leaves the data in the drive's cache; F_FULLFSYNC
// flushes it, and where the file system does not support it fsync is the
// best there is.
int flush_to_disk(int fd) {
#ifdef __APPLE__
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

constexpr std::string_view temporary_suffix = ".tmp-";
constexpr std::size_t temporary_unique_chars = 6;  // mkstemp's XXXXXX

std::string file_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "<name>.tmp-" and exactly six characters of mkstemp's alphabet.
bool is_temporary_name_for(std::string_view candidate, std::string_view name) {
    if (candidate.size() != name.size() + temporary_suffix.size() + temporary_unique_chars) return false;
    if (candidate.substr(0, name.size()) != name) return false;
    if (candidate.substr(name.size(), temporary_suffix.size()) != temporary_suffix) return false;
    for (char c : candidate.substr(name.size() + temporary_suffix.size()))
        if (!is_alphanumeric(c)) return false;
    return true;
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void refuse_kind(const std::string& path, mode_t mode) {
    throw std::runtime_error("Refusing to read " + path + ": it is " + kind_of(mode) + ", not a regular file.");
}

[[noreturn]] void refuse_size(const std::string& path, std::size_t limit) {
    throw std::runtime_error("Refusing to read " + path + ": it is larger than " + std::to_string(limit) + " bytes.");
}

// Makes the rename itself durable. The new file is already in place, so a
// failure here cannot be undone and is not reported.
void sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

class PosixOpenFile final : public OpenFile {
public:
    PosixOpenFile(std::string path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
    ~PosixOpenFile() override { ::close(fd_); }
    PosixOpenFile(const PosixOpenFile&) = delete;
    PosixOpenFile& operator=(const PosixOpenFile&) = delete;

    std::uint64_t size() const override { return size_; }

    // A file that grows meanwhile still gives the length it had.
    std::size_t read(char* into, std::size_t most) override {
        const std::uint64_t left = done_ < size_ ? size_ - done_ : 0;
        if (static_cast<std::uint64_t>(most) > left) most = static_cast<std::size_t>(left);
        if (most == 0) return 0;
        for (;;) {
            const ssize_t got = ::read(fd_, into, most);
            if (got >= 0) {
                done_ += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) throw std::runtime_error("Cannot read " + path_ + ": " + std::strerror(errno));
        }
    }

    void seek(std::uint64_t offset) override {
        if (offset >= size_) {
            done_ = offset;  // nothing is read from there on
            return;
        }
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
            throw std::runtime_error("Cannot read " + path_ + ": " + std::strerror(errno));
        }
        done_ = offset;
    }

private:
    std::string path_;
    int fd_;
    std::uint64_t size_;
    std::uint64_t done_ = 0;
};

// O_NONBLOCK: should a FIFO take the file's place, the open returns at once
// and the caller's fstat refuses it. -1 when it cannot be opened.
int open_without_blocking(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

std::unique_ptr<OpenFile> open_regular_file(const std::string& path) {
    const int fd = open_without_blocking(path);
    if (fd < 0) return nullptr;
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    if (!known || !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (known && !S_ISDIR(info.st_mode)) refuse_kind(path, info.st_mode);
        return nullptr;
    }
    return std::make_unique<PosixOpenFile>(path, fd, static_cast<std::uint64_t>(info.st_size));
}

void replace_file(const std::string& path, const std::string& contents) {
    if (path.empty() || path.back() == '/') fail(path, "the path names no file", EISDIR);
    std::string folder = parent_folder(path);
    // mkstemp creates the file owner-only (0600), whatever the umask.
    std::string temporary_name = path + std::string(temporary_suffix) + std::string(temporary_unique_chars, 'X');
    std::vector<char> temporary(temporary_name.begin(), temporary_name.end());
    temporary.push_back('\0');
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) fail(path, "creating a temporary file", errno);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);

    auto abandon = [&](const char* step) {
        int error = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.data());
        fail(path, step, error);
    };
    if (!write_all(fd, contents)) abandon("writing");
    if (flush_to_disk(fd) != 0) abandon("flushing to disk");
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon("closing");
    if (::rename(temporary.data(), path.c_str()) != 0) abandon("renaming over the old file");
    sync_folder(folder);
}

void remove_replace_leftovers(const std::string& path) {
    std::string name = file_name(path);
    if (name.empty()) return;
    DIR* folder = ::opendir(parent_folder(path).c_str());
    if (folder == nullptr) return;
    int folder_fd = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        if (!is_temporary_name_for(entry->d_name, name)) continue;
        // mkstemp makes regular files only; anything else of that name is not ours.
        struct stat info {};
        if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        (void)::unlinkat(folder_fd, entry->d_name, 0);
    }
    ::closedir(folder);
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
    // Checked before opening: opening a device can itself have effects.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    if (!S_ISREG(info.st_mode)) refuse_kind(path, info.st_mode);

    int fd = open_without_blocking(path);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    if (!S_ISREG(info.st_mode)) refuse_kind(path, info.st_mode);
    if (static_cast<std::uintmax_t>(info.st_size) > limit) refuse_size(path, limit);

    // The file may grow while it is read: never take more than limit + 1.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
        if (bytes.size() > limit) refuse_size(path, limit);
    }
    return bytes;
}

}  // namespace tivax::platform
