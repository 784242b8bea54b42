// Durable, atomic file replacement on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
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

// Makes the rename itself durable. The new file is already in place, so a
// failure here cannot be undone and is not reported.
void sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

void replace_file(const std::string& path, const std::string& contents) {
    if (path.empty() || path.back() == '/') fail(path, "the path names no file", EISDIR);
    std::string folder = parent_folder(path);
    // mkstemp creates the file owner-only (0600), whatever the umask.
    std::string temporary_name = path + ".tmp-XXXXXX";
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
    if (::fsync(fd) != 0) abandon("flushing to disk");
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon("closing");
    if (::rename(temporary.data(), path.c_str()) != 0) abandon("renaming over the old file");
    sync_folder(folder);
}

}  // namespace tivax::platform
