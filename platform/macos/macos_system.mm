// System facts and the process list on macOS, the WebKit switches removed
// from the environment in production, and the request to a running copy's
// window (a Unix socket in the user's temporary folder, posix_copies.hpp).
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "posix_copies.hpp"
#include "posix_system.hpp"
#include "platform.hpp"

namespace tivax::platform {
namespace {

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

std::string executable_folder() {
    std::vector<char> path(PATH_MAX);
    auto size = static_cast<uint32_t>(path.size());
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        // `size` now holds the length the path needs.
        path.resize(size);
        if (_NSGetExecutablePath(path.data(), &size) != 0) {
            throw std::runtime_error("Cannot find the program's own location");
        }
    }
    std::unique_ptr<char, FreeDeleter> resolved(realpath(path.data(), nullptr));
    if (!resolved) {
        throw std::runtime_error("Cannot find the program's own location (" + std::string(path.data()) +
                                 "): " + std::strerror(errno));
    }
    return std::filesystem::path(resolved.get()).parent_path().string();
}

std::string bounded(const char* text, std::size_t capacity) { return std::string(text, strnlen(text, capacity)); }

class MacSystem final : public System {
public:
    std::string system_name() const override { return posix::system_name(); }
    std::optional<std::string> environment(const std::string& name) const override { return posix::environment(name); }
    void withhold_engine_switches(bool production) override {
        posix::remove_variables(engine_switches::withheld(engine_switches::Engine::wkwebview, production));
    }
    std::string home_folder() const override { return posix::home_folder(); }
    void create_folders(const std::string& path) override { posix::create_folders(path); }

    // Packaged as Tivax.app the resources sit in Contents/Resources; a bare
    // build-tree executable keeps them beside itself.
    std::string resource_folder() const override {
        @autoreleasepool {
            NSBundle* bundle = [NSBundle mainBundle];
            if ([bundle.bundlePath hasSuffix:@".app"] && bundle.resourcePath != nil) {
                return bundle.resourcePath.fileSystemRepresentation;
            }
        }
        return executable_folder();
    }

    std::vector<ProcessId> process_ids() override {
        // Asked with no buffer, the call answers how many processes there are
        // now; a buffer that comes back full may have cut the list short.
        int count = proc_listallpids(nullptr, 0);
        if (count <= 0) throw list_failed(errno);
        std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
        for (;;) {
            const int filled = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
            if (filled <= 0) throw list_failed(errno);
            if (static_cast<std::size_t>(filled) < pids.size()) {
                return std::vector<ProcessId>(pids.begin(), pids.begin() + filled);
            }
            pids.resize(pids.size() * 2);
        }
    }

    ProcessName read_process_name(ProcessId pid) override {
        proc_bsdinfo info{};
        if (const auto status = read_info(pid, info); status != NameRead::ok) return {status, {}};
        std::string name = bounded(info.pbi_name, sizeof info.pbi_name);
        if (name.empty()) name = bounded(info.pbi_comm, sizeof info.pbi_comm);
        if (name.empty()) {
            char path[PROC_PIDPATHINFO_MAXSIZE] = {};
            if (proc_pidpath(static_cast<int>(pid), path, static_cast<uint32_t>(sizeof path)) > 0) {
                name = std::filesystem::path(path).filename().string();
            }
        }
        return {NameRead::ok, name};
    }

    // Microseconds since 1970, from the same record.
    ProcessStart read_process_start(ProcessId pid) override {
        proc_bsdinfo info{};
        if (const auto status = read_info(pid, info); status != NameRead::ok) return {status, 0};
        return {NameRead::ok, static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1000000u +
                                  static_cast<std::uint64_t>(info.pbi_start_tvusec)};
    }

    // The real user id, from the same record.
    ProcessUser read_process_user(ProcessId pid) override {
        proc_bsdinfo info{};
        if (const auto status = read_info(pid, info); status != NameRead::ok) return {status, {}};
        return {NameRead::ok, std::to_string(info.pbi_ruid)};
    }

    // The path the system records for the process's executable, then that
    // file's device and inode, which every name and link of it shares.
    ProcessFile read_process_file(ProcessId pid) override {
        char path[PROC_PIDPATHINFO_MAXSIZE] = {};
        if (proc_pidpath(static_cast<int>(pid), path, static_cast<uint32_t>(sizeof path)) <= 0) {
            const int error = errno;
            if (error == ESRCH || error == ENOENT) return {NameRead::vanished, {}};
            if (error == EPERM || error == EACCES) return {NameRead::access_denied, {}};
            throw std::runtime_error("Cannot read which file process " + std::to_string(pid) +
                                     " runs: " + std::strerror(error));
        }
        struct stat info {};
        if (stat(path, &info) != 0) {
            const int error = errno;
            // Deleted or moved since it started: not this program's file now.
            if (error == ENOENT || error == ENOTDIR) return {NameRead::vanished, {}};
            if (error == EACCES || error == EPERM) return {NameRead::access_denied, {}};
            throw std::runtime_error("Cannot read the executable " + std::string(path) + ": " + std::strerror(error));
        }
        return {NameRead::ok, std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)};
    }

    ProcessId current_process_id() const override { return static_cast<ProcessId>(getpid()); }

    // Since macOS 14 an app comes forward only when the active one yields
    // to it: this start, which the user just made, yields to the running
    // copy before asking it. Earlier systems let the copy activate itself.
    CopyAnswer ask_running_copy(ProcessId pid, const std::string& request,
                                std::chrono::steady_clock::time_point deadline) override {
        if (@available(macOS 14.0, *)) {
            @autoreleasepool {
                NSRunningApplication* running =
                    [NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)];
                if (running != nil && NSApp != nil) [NSApp yieldActivationToApplication:running];
            }
        }
        return posix::ask_running_copy(posix::user_runtime_folder(), pid, request, deadline);
    }

    void end_started_programs() override { posix::end_started_programs(); }

    void run_command(const std::string& program, const std::vector<std::string>& args) override {
        posix::run_command(program, args);
    }

    // Only http(s) addresses, handed to the default browser; no waiting.
    void open_in_browser(const std::string& address) override {
        @autoreleasepool {
            NSString* text = [[NSString alloc] initWithBytes:address.data()
                                                      length:address.size()
                                                    encoding:NSUTF8StringEncoding];
            NSURL* url = text != nil ? [NSURL URLWithString:text] : nil;
            NSString* scheme = url.scheme.lowercaseString;
            if (url == nil || !([scheme isEqualToString:@"http"] || [scheme isEqualToString:@"https"])) {
                throw std::runtime_error("Only http and https addresses open in the browser: " + address);
            }
            if (![[NSWorkspace sharedWorkspace] openURL:url]) {
                throw std::runtime_error("The default browser could not be started for " + address);
            }
        }
    }

    // AppKit is weak-linked: when it cannot be loaded the program still
    // starts, its classes are simply absent, and start-up ends with status 1.
    bool load_app_framework() override {
        if (NSClassFromString(@"NSApplication") == nil) return false;
        return [NSApplication sharedApplication] != nil;
    }

private:
    // The record proc_name() reads, read once for the name, the state, the
    // start time or the user.
    static NameRead read_info(ProcessId pid, proc_bsdinfo& info) {
        if (pid > static_cast<ProcessId>(std::numeric_limits<int>::max())) return NameRead::vanished;
        errno = 0;
        const int got = proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, static_cast<int>(sizeof info));
        if (got != static_cast<int>(sizeof info)) {
            const int error = errno;
            if (error == ESRCH) return NameRead::vanished;
            if (error == EPERM || error == EACCES) return NameRead::access_denied;
            throw std::runtime_error("Cannot read process " + std::to_string(pid) + " in the process list: " +
                                     (error != 0 ? std::strerror(error) : "short answer from proc_pidinfo"));
        }
        return info.pbi_status == SZOMB ? NameRead::zombie : NameRead::ok;
    }

    static std::runtime_error list_failed(int error) {
        return std::runtime_error(std::string("Cannot list the running processes: ") +
                                  (error != 0 ? std::strerror(error) : "no answer from proc_listallpids"));
    }
};

}  // namespace

System& system() {
    static MacSystem instance;
    return instance;
}

}  // namespace tivax::platform
