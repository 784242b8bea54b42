/*
 * POSIX process and environment helpers. start_command spawns a program through PATH with every
 * signal reset to its default and none blocked, and wait_for_child waits for it and reaps it.
 * While a child is being waited for, its pid sits in a mutex-guarded list that
 * end_started_programs reads to kill it. A pid is taken off that list before it is reaped, so a
 * pid in the list is never one the system could have reused. The file's other functions read the
 * system name, the environment and the home folder, unset covered variables, and create owner-only
 * folders.
 */
#include "posix_system.hpp"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

// The process environment, scanned by remove_variables and passed to every spawned child.
extern char** environ;

namespace tivax::platform::posix {
namespace {

// Children started here that have not been reaped yet.
struct StartedChildren {
    std::mutex mutex;
    std::vector<pid_t> pids;
};

// Never destroyed: a detached thread waiting for a browser launch may still
// use it while the program's static objects are torn down at exit.
StartedChildren& started_children() {
    static auto* children = new StartedChildren;
    return *children;
}

}  // namespace

bool wait_for_child(pid_t child) {
    auto& started = started_children();
    {
        std::lock_guard lock(started.mutex);
        // Registered before the wait begins, so end_started_programs can kill the child while this
        // call is blocked.
        started.pids.push_back(child);
    }
    // Waited for without reaping, so the pid cannot be reused while
    // end_started_programs() may still signal it.
    siginfo_t info{};
    int result = 0;
    while ((result = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT)) == -1 && errno == EINTR) {
    }
    // Saved here because the erase and waitpid below may change errno; it is restored at the end
    // so run_command reports the waitid failure.
    const int error = errno;
    {
        std::lock_guard lock(started.mutex);
        // Removed under the lock before the reap: once reaped, the pid may be reused, and
        // end_started_programs must not signal another process.
        started.pids.erase(std::find(started.pids.begin(), started.pids.end(), child));
    }
    while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
    }
    errno = error;
    return result == 0;
}

void end_started_programs() {
    auto& started = started_children();
    std::lock_guard lock(started.mutex);
    // Holding the lock while killing keeps wait_for_child from removing and reaping a pid between
    // this read and the kill.
    for (pid_t child : started.pids) ::kill(child, SIGKILL);
}

std::string system_name() {
    utsname info{};
    if (uname(&info) != 0) throw std::runtime_error(std::string("Cannot read the system name: ") + std::strerror(errno));
    return info.sysname;
}

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void remove_variables(std::span<const engine_switches::Switch> switches) {
    if (switches.empty()) return;
    // Names first: unsetenv moves the entries of environ.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' gives its whole text as the name.
        const std::string_view name = text.substr(0, text.find('='));
        if (engine_switches::covers(switches, name)) names.emplace_back(name);
    }
    for (const auto& name : names) {
        if (unsetenv(name.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot remove " + name + " from the environment");
        }
    }
}

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // When there is no entry, getpwuid_r can return 0 with found null; the message then has no
    // errno suffix.
    if (found == nullptr || entry.pw_dir == nullptr) {
        throw std::runtime_error("Cannot find the home folder: HOME is not set and the user has no "
                                 "password database entry" +
                                 (error != 0 ? std::string(" (") + std::strerror(error) + ")" : ""));
    }
    return entry.pw_dir;
}

// Each missing folder is made owner-only: mkdir's mode passes through the
// umask, which may leave it open to others, so it is set again at once.
// Folders that already exist keep their mode.
void create_folders(const std::string& path) {
    auto fail = [&](int error) {
        throw std::runtime_error("Cannot create the folder " + path + ": " + std::strerror(error));
    };
    if (path.empty()) fail(ENOENT);
    std::filesystem::path prefix;
    // For "/a/b/" the parts are "/", "a", "b" and an empty last part. The prefixes grow as "/",
    // "/a", "/a/b", and only "a" and "b" reach mkdir.
    for (const auto& part : std::filesystem::path(path)) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            if (::chmod(prefix.c_str(), 0700) != 0) fail(errno);
            continue;
        }
        int error = errno;
        struct stat info {};
        // stat follows symbolic links, so a link to an existing folder is accepted as that folder.
        if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) fail(ENOTDIR);
            continue;
        }
        fail(error);
    }
}

namespace {

// Frees the attributes on every path out of start_command.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int error = posix_spawnattr_init(&attributes_); error != 0) fail(error);
        sigset_t all;
        sigfillset(&all);
        // Neither can be caught or ignored, so neither needs resetting.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        sigset_t none;
        sigemptyset(&none);
        // Both masks take effect only with the matching flags set below; if any step fails, the
        // attributes are destroyed before the throw.
        int error = posix_spawnattr_setsigdefault(&attributes_, &all);
        if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
        if (error == 0) {
            error = posix_spawnattr_setflags(&attributes_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
        }
        if (error != 0) {
            // A constructor that throws runs no destructor, so the attributes are freed here.
            posix_spawnattr_destroy(&attributes_);
            fail(error);
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    [[noreturn]] static void fail(int error) {
        throw std::runtime_error(std::string("Cannot prepare to start a command: ") + std::strerror(error));
    }
    posix_spawnattr_t attributes_;
};

}  // namespace

pid_t start_command(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const SpawnAttributes attributes;
    pid_t child = 0;
    // With no file actions, the child inherits every descriptor of this process that is not
    // close-on-exec.
    int error = posix_spawnp(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
    if (error != 0) {
        throw std::runtime_error("Cannot start the command '" + program + "': " + std::strerror(error));
    }
    return child;
}

void run_command(const std::string& program, const std::vector<std::string>& args) {
    const pid_t child = start_command(program, args);
    // A nonzero exit status or a kill by a signal still counts as success; only a failed wait
    // throws.
    if (!wait_for_child(child)) {
        throw std::runtime_error("Lost track of the command '" + program + "': " + std::strerror(errno));
    }
}

}  // namespace tivax::platform::posix
