// System facts and the process list on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../posix/posix_system.hpp"
#include "platform.hpp"

namespace tivax::platform {
namespace {

std::string executable_folder() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("Cannot find the program's own location (/proc/self/exe): " + error.message());
    return self.parent_path().string();
}

// Reads a /proc/<pid> text file into `buffer`. Returns 0 and sets `size`, or
// returns the errno of the call that failed, so that the caller can tell a
// vanished process from a real fault; a file that does not fit is EFBIG.
// The kernel hands such a file over whole in one read when it fits, ending in
// a newline, so that newline stands for the end and saves the read of EOF.
template <std::size_t N>
int read_proc_file(const char* path, char (&buffer)[N], std::size_t& size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    size = 0;
    int error = 0;
    while (size < N) {
        ssize_t got = ::read(fd, buffer + size, N - size);
        if (got > 0) {
            size += static_cast<std::size_t>(got);
            if (buffer[size - 1] == '\n') break;
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error == 0 && size == N) error = EFBIG;
    ::close(fd);
    return error;
}

class LinuxSystem final : public System {
public:
    std::string system_name() const override { return posix::system_name(); }
    std::optional<std::string> environment(const std::string& name) const override { return posix::environment(name); }
    std::string home_folder() const override { return posix::home_folder(); }
    std::string resource_folder() const override { return executable_folder(); }
    void create_folders(const std::string& path) override { posix::create_folders(path); }

    // Only thread-group leaders are listed in /proc, so each process appears once.
    // Entries of processes that end during the walk just stop being listed.
    std::vector<ProcessId> process_ids() override {
        std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
        if (!proc) throw std::runtime_error(std::string("Cannot list the running processes (/proc): ") + std::strerror(errno));
        std::vector<ProcessId> pids;
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(proc.get());
            if (entry == nullptr) break;
            const char* first = entry->d_name;
            const char* last = first + std::strlen(first);
            ProcessId pid = 0;
            auto [end, error] = std::from_chars(first, last, pid);
            if (error == std::errc{} && end == last && first != last) pids.push_back(pid);
        }
        if (errno != 0) throw std::runtime_error(std::string("Cannot list the running processes (/proc): ") + std::strerror(errno));
        return pids;
    }

    // One read of /proc/<pid>/stat gives both the name and the state. The name
    // is the kernel's comm: the executable's base name cut to 15 bytes, or
    // whatever the process set for itself. It may hold any byte, ')' and
    // newlines included, so it runs from the first '(' to the last ')'.
    ProcessName read_process_name(ProcessId pid) override {
        // "/proc/" + up to 20 digits + "/stat" + NUL, without an allocation.
        char path[6 + 20 + 6] = "/proc/";
        char* digits_end = std::to_chars(path + 6, path + 26, pid).ptr;
        std::memcpy(digits_end, "/stat", 6);
        char stat[4096];  // about 50 numbers and the name: well under 1 KB
        std::size_t size = 0;
        if (int error = read_proc_file(path, stat, size); error != 0) {
            if (error == ENOENT || error == ESRCH) return {NameRead::vanished, {}};
            if (error == EACCES || error == EPERM) return {NameRead::access_denied, {}};
            throw std::runtime_error(std::string("Cannot read the process name (") + path + "): " + std::strerror(error));
        }
        std::string_view text(stat, size);
        auto open = text.find('(');
        auto close = text.rfind(')');
        if (open == text.npos || close == text.npos || close < open || close + 2 >= text.size())
            throw std::runtime_error(std::string("Cannot read the process name (") + path + "): unexpected contents");
        switch (text[close + 2]) {
            case 'Z': return {NameRead::zombie, {}};
            case 'X': return {NameRead::vanished, {}};
            default: return {NameRead::ok, std::string(text.substr(open + 1, close - open - 1))};
        }
    }

    void run_command(const std::string& program, const std::vector<std::string>& args) override {
        posix::run_command(program, args);
    }

    // xdg-open hands the address to the desktop's browser and may stay until
    // the browser ends; it is reaped on a thread of its own, never waited for.
    void open_in_browser(const std::string& address) override {
        const pid_t child = posix::start_command("xdg-open", {address});
        std::thread([child] {
            int status = 0;
            while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    }
};

}  // namespace

System& system() {
    static LinuxSystem instance;
    return instance;
}

}  // namespace tivax::platform
