// System facts, the process list and commands on Linux, the WebKitGTK
// switches removed from the environment in production, and the request to a
// running copy's window (a Unix socket in XDG_RUNTIME_DIR, posix_copies.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

#include "driver_refusal.hpp"
#include "posix_copies.hpp"
#include "posix_system.hpp"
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

// One read of /proc/<pid>/stat: "pid (name) state field4 ...".
class ProcStat {
public:
    NameRead status = NameRead::ok;

    explicit ProcStat(ProcessId pid) {
        // "/proc/" + up to 20 digits + "/stat" + NUL, without an allocation.
        char* digits_end = std::to_chars(path_ + 6, path_ + 26, pid).ptr;
        std::memcpy(digits_end, "/stat", 6);
        if (int error = read_proc_file(path_, text_, size_); error != 0) {
            if (error == ENOENT || error == ESRCH) {
                status = NameRead::vanished;
            } else if (error == EACCES || error == EPERM) {
                status = NameRead::access_denied;
            } else {
                fail(std::strerror(error));
            }
            return;
        }
        const std::string_view text(text_, size_);
        open_ = text.find('(');
        close_ = text.rfind(')');
        if (open_ == text.npos || close_ == text.npos || close_ < open_ || close_ + 2 >= text.size()) {
            fail("unexpected contents");
        }
        if (text[close_ + 2] == 'Z') status = NameRead::zombie;
        if (text[close_ + 2] == 'X') status = NameRead::vanished;
    }

    std::string_view name() const { return std::string_view(text_, size_).substr(open_ + 1, close_ - open_ - 1); }
    // From the state on: "S 1 2 ...".
    std::string_view fields() const { return std::string_view(text_, size_).substr(close_ + 2); }

    [[noreturn]] void fail(const char* why) const {
        throw std::runtime_error(std::string("Cannot read the process list (") + path_ + "): " + why);
    }

private:
    char path_[6 + 20 + 6] = "/proc/";
    char text_[4096];  // about 50 numbers and the name: well under 1 KB
    std::size_t size_ = 0;
    std::size_t open_ = 0;
    std::size_t close_ = 0;
};

class LinuxSystem final : public System {
public:
    std::string system_name() const override { return posix::system_name(); }
    std::optional<std::string> environment(const std::string& name) const override { return posix::environment(name); }
    void withhold_engine_switches(bool production) override {
        posix::remove_variables(engine_switches::withheld(engine_switches::Engine::webkitgtk, production));
    }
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
        ProcStat stat(pid);
        if (stat.status != NameRead::ok) return {stat.status, {}};
        return {NameRead::ok, std::string(stat.name())};
    }

    // Field 22 of the same line: clock ticks from boot to the process's start.
    ProcessStart read_process_start(ProcessId pid) override {
        ProcStat stat(pid);
        if (stat.status != NameRead::ok) return {stat.status, 0};
        std::string_view fields = stat.fields();
        for (int skip = 0; skip < 19; ++skip) {
            const auto space = fields.find(' ');
            if (space == fields.npos) stat.fail("unexpected contents");
            fields.remove_prefix(space + 1);
        }
        std::uint64_t ticks = 0;
        if (std::from_chars(fields.data(), fields.data() + fields.size(), ticks).ec != std::errc{}) {
            stat.fail("unexpected contents");
        }
        return {NameRead::ok, ticks};
    }

    // The first of the four ids on the "Uid:" line of /proc/<pid>/status
    // (real, effective, saved, file system). That line comes well before the
    // supplementary groups, so a file cut short by a long group list still
    // holds it; the kernel escapes line breaks in the name line above it.
    ProcessUser read_process_user(ProcessId pid) override {
        char path[6 + 20 + 8] = "/proc/";
        std::memcpy(std::to_chars(path + 6, path + 26, pid).ptr, "/status", 8);
        char text[4096];
        std::size_t size = 0;
        if (const int error = read_proc_file(path, text, size); error != 0 && error != EFBIG) {
            if (error == ENOENT || error == ESRCH) return {NameRead::vanished, {}};
            if (error == EACCES || error == EPERM) return {NameRead::access_denied, {}};
            throw std::runtime_error(std::string("Cannot read the process list (") + path + "): " + std::strerror(error));
        }
        const std::string_view status(text, size);
        constexpr std::string_view label = "\nUid:\t";
        const auto at = status.find(label);
        const auto first = at == status.npos ? status.npos : at + label.size();
        const auto end = first == status.npos ? status.npos : status.find_first_not_of("0123456789", first);
        if (end == status.npos || end == first) {
            throw std::runtime_error(std::string("Cannot read the process list (") + path + "): no user id");
        }
        return {NameRead::ok, std::string(status.substr(first, end - first))};
    }

    // stat() follows the /proc/<pid>/exe link to the file itself, which
    // the kernel keeps whatever name or link the process was started by.
    ProcessFile read_process_file(ProcessId pid) override {
        char path[6 + 20 + 5] = "/proc/";
        std::memcpy(std::to_chars(path + 6, path + 26, pid).ptr, "/exe", 5);
        struct stat info {};
        if (::stat(path, &info) != 0) {
            const int error = errno;
            // A kernel thread has no executable: ENOENT, as a process that ended.
            if (error == ENOENT || error == ESRCH) return {NameRead::vanished, {}};
            if (error == EACCES || error == EPERM) return {NameRead::access_denied, {}};
            throw std::runtime_error(std::string("Cannot read the process list (") + path + "): " + std::strerror(error));
        }
        return {NameRead::ok, std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)};
    }

    ProcessId current_process_id() const override { return static_cast<ProcessId>(::getpid()); }

    CopyAnswer ask_running_copy(ProcessId pid, const std::string& request,
                                std::chrono::steady_clock::time_point deadline) override {
        return posix::ask_running_copy(posix::user_runtime_folder(), pid, request, deadline);
    }

    // Wayland's token first; an X11 start notification's id carries the
    // time of the click (_TIME...), which is what X11 window managers weigh.
    std::string start_activation() const override {
        for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
            if (auto token = posix::environment(name); token && !token->empty()) return *token;
        }
        return {};
    }

    void run_command(const std::string& program, const std::vector<std::string>& args) override {
        posix::run_command(program, args);
    }

    // xdg-open hands the address to the desktop's browser and may stay until
    // the browser ends; it is reaped on a thread of its own, never waited for.
    void open_in_browser(const std::string& address) override {
        const pid_t child = posix::start_command("xdg-open", {address});
        std::thread([child] { posix::wait_for_child(child); }).detach();
    }

    void end_started_programs() override { posix::end_started_programs(); }

#if TIVAX_AUTOMATION
    // The one who waits for a start under WebKitWebDriver is the driver.
    void show_start_failure(const std::string& message) override { gtk::refuse_waiting_driver(message); }
#endif
};

}  // namespace

System& system() {
    static LinuxSystem instance;
    return instance;
}

}  // namespace tivax::platform
